#include "toval/performance_counter.h"
