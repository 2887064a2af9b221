#include "measurement/varstore.h"
