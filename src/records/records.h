#pragma once

// All record types that travel between the measurement components, in one include.

#include "records/full_record.h"
#include "records/packed_raw_record.h"
#include "records/raw_record.h"
#include "records/record_flag.h"
#include "records/record_metadata.h"
