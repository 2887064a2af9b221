/*
 * Looks up a measurement's opmodes, variants and parameters, answering a failed lookup with a
 * default entry or -1 instead of an error.
 */
#include "records/record_metadata.h"

namespace Spectrometer {

OpmodeInfo RecordMetadata::opmode(int index) const
{
    if (index < 0 || index >= opmodes.size()) {
        return OpmodeInfo();
    }
    return opmodes.at(index);
}

DataprocVariant RecordMetadata::variant(int index) const
{
    if (index < 0 || index >= variants.size()) {
        return DataprocVariant();
    }
    return variants.at(index);
}

int RecordMetadata::parameterIndex(const QString &name) const
{
    for (int i = 0; i < parameters.size(); ++i) {
        // Null entries are skipped but still count as positions.
        if (parameters.at(i) && parameters.at(i)->name == name) {
            return i;
        }
    }
    return -1;
}

QVariantMap RecordMetadata::electrometerGroupsInclusive() const
{
    QVariantMap groups;
    for (auto it = electrometerGroups.cbegin(); it != electrometerGroups.cend(); ++it) {
        // The stored end is exclusive, the shown one inclusive: [0, 10) becomes [0, 9], and an
        // empty range [4, 4) becomes [4, 3].
        groups.insert(it.key(), QVariantList{it.value().first, it.value().second - 1});
    }
    return groups;
}

} // namespace Spectrometer
