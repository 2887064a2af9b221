#include "measurement/opmode_runner.h"
