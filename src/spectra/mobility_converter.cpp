#include "spectra/mobility_converter.h"
