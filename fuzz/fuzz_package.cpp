// A whole instrument-package load as a measurement setup does it, before any component exists:
// the setup file, the package archive opened as a zip pack, its ".signature" check, main.yaml and
// the instrument definition it leads to (Kelmar or Orvo), and every entry of the archive read.
// Entry names reach the loader as stored, so names with "./", "..", "\\", drive letters and
// repeated entries go through its refusal at opening, and dot-names through the signature check.
// The input is the setup file's text, the separator line "--- package.zip ---", then the bytes
// of the archive; without a separator the whole input is the archive under a fixed setup.
#include "fuzz/fuzz_support.h"

#include "measurement/runtime/kelmar_definition.h"
#include "measurement/orvodaq/gvtn_loader.h"
#include "setup/package_check.h"
#include "setup/setup_file.h"
#include "toval/errors.h"
#include "toval/node.h"
#include "toval/pack_loader.h"

#include <QFile>

#include <cstdlib>
#include <memory>
#include <optional>

using namespace Spectrometer;

namespace {

const QByteArray kSeparator = QByteArrayLiteral("\n--- package.zip ---\n");

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    file.write(bytes);
    return true;
}

void loadPackage(const QString &archive, const QString &displayName)
{
    const std::shared_ptr<Toval::PackLoader> pack = Toval::openPack(archive);
    pack->name = displayName;
    (void)checkPackageSignatures(pack);
    // Entries are read whatever main.yaml names, as a script's load_packfile could; a few are
    // enough to reach every reading path.
    int read = 0;
    for (const QString &entry : pack->listFiles()) {
        if (++read > 16) {
            break;
        }
        (void)pack->exists(entry);
        // The digest taken in blocks and the whole read agree, under the bound of a whole read:
        // both refuse an entry, or the digest is that of the content read.
        QByteArray content;
        bool readable = true;
        try {
            content = pack->readFile(entry);
        } catch (const Toval::PackLoaderError &) {
            readable = false;
        }
        try {
            const std::optional<Toval::FileDigest> digest =
                pack->digestFile(entry, Toval::kMaxPackFileBytes, {});
            if (!readable || !digest || *digest != Toval::FileDigest(content)) {
                std::abort();
            }
        } catch (const Toval::PackLoaderError &) {
            if (readable) {
                std::abort();
            }
        }
    }
    QString type = QStringLiteral("orvodaq");
    NodeMap mainYaml(QVariantMap(), false, nullptr);
    if (pack->exists(QStringLiteral("main.yaml"))) {
        mainYaml = loadYamlNode(pack, QStringLiteral("main.yaml")).toMap();
        type = mainYaml.valueOr<QString>(QStringLiteral("instrument_type"), type);
    }
    if (type == QLatin1String("kelmar")) {
        (void)loadKelmarDefinition(mainYaml, pack);
    } else if (type == QLatin1String("orvodaq")) {
        const GvtnLoader loader(pack);
        (void)loader;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Fuzz::ensureApplication();
    // Qt's zip reader warns on stderr about every broken archive; the warnings are expected here.
    static const auto quiet =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    (void)quiet;
    static const QString setupPath = Fuzz::scratchDir() + QStringLiteral("/fuzz.measurementsetup");
    static const QString archivePath = Fuzz::scratchDir() + QStringLiteral("/package.zip");

    const QByteArray input = Fuzz::bytes(data, size);
    const int split = input.indexOf(kSeparator);
    const QByteArray setup =
        split >= 0 ? input.left(split) : QByteArrayLiteral("spectrometer: package.zip\n");
    const QByteArray archive = split >= 0 ? input.mid(split + kSeparator.size()) : input;
    if (!writeFile(setupPath, setup) || !writeFile(archivePath, archive)) {
        return 0;
    }

    QString displayName = QStringLiteral("package.zip");
    try {
        NodeMap document = readSetupDocument(setupPath);
        displayName = document[QStringLiteral("spectrometer")].as<QString>();
        // The named path is resolved as the setup resolves it, but only the scratch archive is
        // opened: the fuzzer must not wander through the machine's files.
        (void)resolveRelativePath(displayName, Fuzz::scratchDir());
    } catch (const Toval::Exception &) {
    }
    try {
        loadPackage(archivePath, displayName);
    } catch (const Toval::Exception &) {
    }
    return 0;
}
