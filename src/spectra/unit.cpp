#include "spectra/unit.h"
