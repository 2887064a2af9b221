// Comment files ("<day>-<variant>.comments") of a data folder, which both programs and any other
// account that can write the folder may have written: the header line, the begin and end times
// with their offsets, the opmode and the escaped comment text.
#include "fuzz/fuzz_support.h"

#include "data/store/comment_map.h"

#include <QDir>
#include <QFile>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Fuzz::ensureApplication();
    const QString folder = Fuzz::scratchDir() + QStringLiteral("/comments");
    QDir().mkpath(folder);
    QFile file(folder + QStringLiteral("/20240301-raw.comments"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return 0;
    }
    file.write(Fuzz::bytes(data, size));
    file.close();

    Spectrometer::DataprocVariant raw;
    raw.raw = true;
    raw.index = 0;
    raw.name = QStringLiteral("raw");
    raw.title = QStringLiteral("Raw");
    CommentMap comments;
    comments.setFolder(folder);
    comments.setVariants({raw});
    comments.setOpmodeNames({{0, QStringLiteral("ions")}, {1, QStringLiteral("offset")}});
    comments.load();
    return 0;
}
