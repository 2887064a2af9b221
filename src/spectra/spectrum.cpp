#include "spectra/spectrum.h"
