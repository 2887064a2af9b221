#include "toval/time_text.h"
