#include "measurement/abstract_instrument.h"
