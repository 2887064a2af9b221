// Lines of data files: flag declarations (which must round-trip exactly), cell splitting and the
// header matcher that decides whether a continued day file needs a new header block.
#include "fuzz/fuzz_support.h"

#include "datafiles/datafile_format.h"

using namespace Spectrometer::DataFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray input = Fuzz::bytes(data, size);
    const QList<QByteArray> lines = input.split('\n');

    QByteArray identifier;
    QString text;
    for (const QByteArray &line : lines) {
        if (parseFlagDeclarationLine(line, &identifier, &text)) {
            QByteArray identifierAgain;
            QString textAgain;
            // A parsed declaration written again reads back to the same identifier and text.
            if (!identifier.contains('\n') && !identifier.contains(':') &&
                (!parseFlagDeclarationLine(flagDeclarationLine(identifier, text), &identifierAgain,
                                           &textAgain) ||
                 identifierAgain != identifier || textAgain != text)) {
                __builtin_trap();
            }
        }
        (void)splitCells(line);
    }

    // Any text written as a declaration reads back exactly.
    const QString anyText = QString::fromUtf8(input);
    if (!parseFlagDeclarationLine(flagDeclarationLine("f1", anyText), &identifier, &text) ||
        identifier != "f1" || text != anyText) {
        __builtin_trap();
    }

    // The first half of the lines is the header; the matcher follows all of them.
    const int half = static_cast<int>(lines.size() / 2);
    HeaderMatcher matcher(lines.mid(0, half));
    for (const QByteArray &line : lines) {
        matcher.addLine(line);
        (void)matcher.matches();
    }
    return 0;
}
