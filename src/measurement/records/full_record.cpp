/*
 * Registers the two record pointer types with Qt, so that queued connections can carry them.
 */
#include "measurement/records/full_record.h"

namespace Spectrometer {

void registerRecordMetaTypes()
{
    qRegisterMetaType<RecordHeadPointer>("Spectrometer::RecordHeadPointer");
    qRegisterMetaType<FullRecordPointer>("Spectrometer::FullRecordPointer");
}

} // namespace Spectrometer
