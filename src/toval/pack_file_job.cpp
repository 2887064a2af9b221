/*
 * Prepares package reads for a file job's thread and turns their exceptions into texts in the
 * result. packFileRead() only bundles a lane and a function; the disk is touched when that
 * function runs, first for a new copy, then for the file out of it.
 */
#include "toval/pack_file_job.h"

#include "toval/errors.h"
#include "toval/pack_copy.h"
#include "toval/pack_loader.h"

namespace Toval {

QString packLane(const PackLoader *pack)
{
    if (pack && !pack->location.isEmpty()) {
        return pack->location;
    }
    // One lane for the packages of no place: their reads keep their order too.
    return QStringLiteral("instrument package");
}

PackFileText readPackFileText(const std::shared_ptr<PackLoader> &pack, const QString &relativePath)
{
    PackFileText text;
    if (!pack) {
        text.error = QStringLiteral("No instrument package");
        return text;
    }
    try {
        text.bytes = pack->readFile(relativePath);
    } catch (const PackLoaderError &e) {
        text.bytes.clear();
        text.error = e.message();
        // isRead() takes a null error as success, so a failure without a message gets an empty
        // one.
        if (text.error.isNull()) {
            text.error = QStringLiteral("");
        }
    }
    return text;
}

PackFileRead packFileRead(std::shared_ptr<PackLoader> pack, const QString &relativePath)
{
    PackFileRead read;
    // Must come before the capture below moves `pack` away.
    read.lane = packLane(pack.get());
    read.read = [pack = std::move(pack), relativePath] {
        if (!pack) {
            return readPackFileText(pack, relativePath);
        }
        std::shared_ptr<PackLoader> copy;
        try {
            copy = PackCopy::retake(pack);
        } catch (const PackLoaderError &e) {
            PackFileText text;
            text.error = e.message().isNull() ? QStringLiteral("") : e.message();
            return text;
        }
        PackFileText text = readPackFileText(copy, relativePath);
        // Handed over even when the file itself could not be read.
        text.pack = std::move(copy);
        return text;
    };
    return read;
}

} // namespace Toval
