#include "spectra/inversion_queue.h"
