#include "toval/yaml.h"
