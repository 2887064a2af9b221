#include "toval/node.h"
