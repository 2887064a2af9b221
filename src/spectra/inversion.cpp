#include "spectra/inversion.h"
