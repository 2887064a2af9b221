#include "measurement/kelmar_definition.h"
