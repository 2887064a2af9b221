#pragma once

// All record types that travel between the measurement components, in one include.

#include "measurement/records/full_record.h"
#include "measurement/records/packed_raw_record.h"
#include "measurement/records/raw_record.h"
#include "measurement/records/record_flag.h"
#include "measurement/records/record_metadata.h"
