#include "measurement/plain_file_output.h"
