#include "measurement/records/records.h"
