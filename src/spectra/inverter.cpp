#include "spectra/inverter.h"
