#include "toval/pack_loader.h"
