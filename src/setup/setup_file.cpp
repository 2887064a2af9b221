#include "setup/setup_file.h"

#include "toval/atomic_file.h"
#include "toval/errors.h"
#include "toval/regular_file.h"
#include "toval/yaml.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextCodec>

#include <algorithm>
#include <cerrno>

#include <sys/stat.h>

namespace Spectrometer {

namespace {

// QTextCodec's number for UTF-8.
constexpr int kUtf8Mib = 106;

// Whether bytes are UTF-8 text: valid sequences and no control characters but tab and line ends,
// as a YAML reader takes them.
bool isUtf8Text(const QByteArray &bytes)
{
    QTextCodec::ConverterState state;
    const QString text =
        QTextCodec::codecForMib(kUtf8Mib)->toUnicode(bytes.constData(), bytes.size(), &state);
    if (state.invalidChars > 0 || state.remainingChars > 0) {
        return false;
    }
    return std::none_of(text.cbegin(), text.cend(), [](QChar c) {
        return (c.unicode() < 0x20 && c != QLatin1Char('\t') && c != QLatin1Char('\n') &&
                c != QLatin1Char('\r')) ||
               c.unicode() == 0x7f;
    });
}

// The reader's message of a text that is no YAML, as a sentence about the file: "File '%1' is
// not a measurement setup file (YAML error at line 5, column 30: mapping values are not allowed
// in this context)". The place is the problem's, not its context's.
QString notASetupText(const QString &fileName, const QString &yamlMessage)
{
    QString problem = yamlMessage;
    const int context = problem.lastIndexOf(QLatin1String("; "));
    if (context >= 0) {
        problem = problem.mid(context + 2);
    } else {
        const int kind = problem.indexOf(QLatin1String("error: "));
        if (kind >= 0) {
            problem = problem.mid(kind + 7);
        }
    }
    static const QRegularExpression placed(QStringLiteral("^(.*) at line (\\d+), column (\\d+)$"),
                                           QRegularExpression::DotMatchesEverythingOption);
    const QRegularExpressionMatch match = placed.match(problem);
    if (!match.hasMatch()) {
        return QStringLiteral("File '%1' is not a measurement setup file (YAML error: %2)")
            .arg(fileName, yamlMessage);
    }
    return QStringLiteral("File '%1' is not a measurement setup file (YAML error at line %2, "
                          "column %3: %4)")
        .arg(fileName, match.captured(2), match.captured(3), match.captured(1));
}

// The documents of a setup file. A path that names nothing, or a file that is no UTF-8 text (a
// picture, an archive, text in another encoding), is said as such with the path: the reader's
// own words for it ("invalid leading UTF-8 octet") tell a user nothing. A text that is no YAML
// (notes, a script) is said to be no setup, with the reader's problem and its place.
QVariantList setupDocuments(const QString &fileName)
{
    // Only a name that is not there does not exist: a disk that fails to say (an I/O error) is
    // told by the read below, in the system's words.
    if (!setupFileMayExist(fileName)) {
        throw Toval::YamlFileError(
            QStringLiteral("Measurement setup file '%1' does not exist").arg(fileName));
    }
    try {
        return Toval::readYamlFile(fileName);
    } catch (const Toval::YamlFileError &) {
        throw;
    } catch (const Toval::YamlError &e) {
        Toval::OpenOptions options;
        options.maxBytes = Toval::kMaxYamlFileBytes;
        QByteArray bytes;
        if (Toval::readRegularFile(fileName, options, &bytes) && !isUtf8Text(bytes)) {
            throw Toval::YamlError(
                QStringLiteral("File '%1' is not a measurement setup file: it is not UTF-8 text")
                    .arg(fileName));
        }
        throw Toval::YamlError(notASetupText(fileName, e.message()));
    }
}

QVariantMap firstMap(const QVariantList &documents)
{
    if (documents.isEmpty() || documents.first().userType() != QMetaType::QVariantMap) {
        return QVariantMap();
    }
    return documents.first().toMap();
}

} // namespace

bool setupFileMayExist(const QString &fileName)
{
    struct stat info = {};
    if (::stat(QFile::encodeName(fileName).constData(), &info) == 0) {
        return true;
    }
    return errno != ENOENT && errno != ENOTDIR;
}

QVariantMap readYamlMap(const QByteArray &text)
{
    return firstMap(Toval::readYaml(text));
}

QVariantMap readYamlFile(const QString &fileName)
{
    return firstMap(setupDocuments(fileName));
}

void writeMeasurementSetupFile(const QVariantMap &setup, const QString &fileName)
{
    if (fileName.isEmpty()) {
        throw Toval::Exception(QStringLiteral("Empty measurement setup file name!"));
    }
    QByteArray text;
    try {
        text = Toval::writeYaml(QVariant(setup));
    } catch (const Toval::YamlError &) {
        throw Toval::Exception(QStringLiteral("Failed to write measurement setup file!"));
    }
    // Replaced as a whole through the atomic writer, which refuses what is no regular file at
    // the name (a pipe, whose open would wait for good, a device behind a link, a folder).
    QString reason;
    bool openFailed = false;
    if (Toval::writeFileAtomically(fileName, text, &reason, &openFailed)) {
        return;
    }
    const Toval::RegularFile::Refusal refusal = Toval::refusalAtName(fileName);
    if (refusal != Toval::RegularFile::Refusal::None &&
        refusal != Toval::RegularFile::Refusal::System) {
        throw Toval::Exception(
            QStringLiteral(
                "Failed to open measurement setup file for writing! Cannot open '%1': %2")
                .arg(fileName, Toval::RegularFile::reasonFor(refusal)));
    }
    throw Toval::Exception(
        openFailed ? QStringLiteral("Failed to open measurement setup file for writing!")
                   : QStringLiteral("Failed to write measurement setup file!"));
}

QString resolveRelativePath(const QString &path, const QString &folder)
{
    if (QDir::isAbsolutePath(path)) {
        return path;
    }
    return QDir(folder).filePath(path);
}

NodeMap readSetupDocument(const QString &fileName)
{
    const QString name = QFileInfo(fileName).fileName();
    const auto badStructure = [&name] {
        return ConfigurationError(QStringLiteral("File '%1' has bad structure").arg(name));
    };
    try {
        const QVariantList documents = setupDocuments(fileName);
        if (documents.size() != 1 || documents.first().userType() != QMetaType::QVariantMap) {
            throw badStructure();
        }
        return NodeMap(documents.first().toMap(), true,
                       std::make_shared<NodeIdentity>(nullptr, name));
    } catch (const Toval::YamlError &e) {
        throw ConfigurationError(e.message());
    } catch (const NodeError &e) {
        throw ConfigurationError(e.message());
    }
}

} // namespace Spectrometer
