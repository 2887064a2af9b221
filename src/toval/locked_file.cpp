#include "toval/locked_file.h"
