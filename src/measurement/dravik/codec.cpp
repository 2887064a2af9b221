#include "measurement/dravik/codec.h"
