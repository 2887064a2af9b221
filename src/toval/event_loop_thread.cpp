#include "toval/event_loop_thread.h"
