#include "measurement/datafile_format.h"
