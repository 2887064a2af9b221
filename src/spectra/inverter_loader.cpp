#include "spectra/inverter_loader.h"
