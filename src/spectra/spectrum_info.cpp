#include "spectra/spectrum_info.h"
