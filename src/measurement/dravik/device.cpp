#include "measurement/dravik/device.h"
