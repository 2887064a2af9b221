/*
 * Holds the setup form's rules as free functions that keep no state: parsing the text fields,
 * finding packages and inverters, and choosing what to show of a package's defaults.
 * lookAtSetupFolder() ties the disk part together: it lists packages, settles on one, opens it,
 * and from it derives the inverters and the connection kind. Package errors are swallowed on that
 * path and become a null pack, whereas folders that cannot be listed are reported as text. The
 * parsing and masking functions work on their arguments alone.
 */
#include "gui/tessaro/core/setup_form_rules.h"

#include "setup/setup_file.h"
#include "toval/errors.h"
#include "toval/folder_listing.h"
#include "toval/node.h"
#include "toval/pack_loader.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace {

const QString kMask = QStringLiteral("********");

// Compares through decimal text, so 60 and " 60 " both equal 60 while "60.5" equals nothing. The
// ok test matters because a failed conversion yields 0, which would otherwise match a value of 0.
bool sameNumber(const QVariant &v, int value)
{
    bool ok = false;
    const qlonglong n = v.toString().trimmed().toLongLong(&ok, 10);
    return ok && n == value;
}

} // namespace

// Reads comma-separated items of an opmode and a duration: "A 30, B 60" gives the pairs [A, 30]
// and [B, 60]. The first bad item ends the parse, and an invalid result carries no pairs.
SequenceParse parseSequenceText(const QString &text, const QStringList &validOpmodes)
{
    SequenceParse result;
    const QString trimmed = text.trimmed();
    if (!trimmed.isEmpty()) {
        // Empty parts are kept so that a stray comma, as in "A 30,,B 60", makes the sequence
        // invalid instead of being skipped.
        const QStringList items = trimmed.split(QLatin1Char(','), Qt::KeepEmptyParts);
        for (const QString &rawItem : items) {
            const QString item = rawItem.trimmed();
            // Splitting at the last space lets an opmode contain spaces: "Mode A 30" is "Mode A"
            // for 30.
            const int space = item.lastIndexOf(QLatin1Char(' '));
            if (space < 0) {
                result.valid = false;
                break;
            }
            const QString durationText = item.mid(space + 1).trimmed();
            bool ok = false;
            const int seconds = durationText.toInt(&ok, 10);
            if (!ok) {
                result.valid = false;
                result.error = QStringLiteral("Invalid duration: %1").arg(durationText);
                break;
            }
            const QString opmode = item.left(space).trimmed();
            // An empty list of valid opmodes switches this check off, so names then pass
            // unchecked.
            if (!validOpmodes.isEmpty() && !validOpmodes.contains(opmode, Qt::CaseSensitive)) {
                result.valid = false;
                result.error = QStringLiteral("Invalid opmode: %1").arg(opmode);
                break;
            }
            // The QVariant wrapper keeps the pair as one nested element; appending the bare list
            // would add its two values to the outer list separately.
            result.pairs.append(QVariant(QVariantList{opmode, seconds}));
        }
    }
    if (result.valid && result.pairs.isEmpty()) {
        result.valid = false;
        result.error = QStringLiteral("Sequence is empty");
    }
    // Pairs read before the bad item are dropped, so a caller cannot take up half a sequence.
    if (!result.valid) {
        result.pairs.clear();
    }
    return result;
}

// Keeps the whole numbers in the order they first appear and skips the rest without an error: "60,
// x, 10, 60" gives 60 and 10.
QVariantList parseAveragingPeriods(const QString &text)
{
    QVariantList periods;
    QList<int> seen;
    for (const QString &part : text.split(QLatin1Char(','))) {
        bool ok = false;
        const int period = part.trimmed().toInt(&ok, 10);
        if (ok && !seen.contains(period)) {
            seen.append(period);
            periods.append(period);
        }
    }
    return periods;
}

bool containsPeriod(const QVariantList &list, int value)
{
    return std::any_of(list.cbegin(), list.cend(),
                       [value](const QVariant &v) { return sameNumber(v, value); });
}

// Applies the check boxes to the stored list, leaving periods without a box untouched. Stored 60,
// 300 and 7 with box 60 cleared and box 600 checked become 300, 7 and 600.
QVariantList mergeSaveAverages(const QVariantList &stored,
                               const std::vector<std::pair<int, bool>> &periodBoxes)
{
    QVariantList result = stored;
    for (const auto &[period, checked] : periodBoxes) {
        if (checked) {
            if (!containsPeriod(result, period)) {
                result.append(period);
            }
        } else {
            // Removes all entries equal to the period, so a duplicate or one stored as text does
            // not survive the cleared box.
            result.erase(
                std::remove_if(result.begin(), result.end(),
                               [p = period](const QVariant &v) { return sameNumber(v, p); }),
                result.end());
        }
    }
    return result;
}

namespace {

// The names of the entries of `folder` matching `patterns` that are files (or folders too), by
// name ignoring case; none with *failure set when the folder cannot be listed.
QStringList listMatching(const QString &folder, const QStringList &patterns, bool folders,
                         QString *failure)
{
    Toval::ListOptions options;
    options.patterns = patterns;
    options.sorted = true;
    options.ignoreCase = true;
    const Toval::FolderListing listing = Toval::listFolder(folder, options);
    if (!listing.isListed()) {
        if (failure) {
            *failure = listing.failure(folder);
        }
        return {};
    }
    QStringList names;
    for (const Toval::FolderEntry &entry : listing.entries) {
        if (entry.isFile() || (folders && entry.isFolder())) {
            names.append(entry.name);
        }
    }
    return names;
}

} // namespace

// Selects by name only and accepts folders as well as files, since a package may be either;
// isInstrumentPackagePath() looks at the content later.
QStringList findInstrumentPackages(const QString &folder, QString *failure)
{
    const QStringList patterns = {QStringLiteral("*.instrument"),
                                  QStringLiteral("*_instrument.zip"),
                                  QStringLiteral("*-instrument"), QStringLiteral("*_instrument")};
    return listMatching(folder, patterns, true, failure);
}

QStringList findInverterCandidates(const QString &folder,
                                   const std::shared_ptr<Toval::PackLoader> &pack,
                                   const QString &packageText, QString *failure)
{
    const QStringList patterns = {QStringLiteral("*.inverter"), QStringLiteral("*.kvix"),
                                  QStringLiteral("*.kvip"), QStringLiteral("*.invmap"),
                                  QStringLiteral("*.zip")};
    // When this listing fails, the pack's inverters are still offered beside the reported failure.
    QStringList candidates = listMatching(folder, patterns, false, failure);
    if (pack) {
        QStringList files;
        try {
            files = pack->listFiles();
        } catch (const Toval::Exception &) {
            // An unreadable pack offers no inverters; the dialog reports no package errors.
        }
        for (const QString &file : files) {
            // Only the level directly below "inverters" counts: "inverters/set/a" and
            // "inverters/set/b" both yield the package text plus "/inverters/set", which
            // removeDuplicates() reduces to one.
            const QStringList parts = file.split(QLatin1Char('/'));
            // A zip names its folders "inverters/" and "inverters/set/": no empty entry.
            if (parts.size() >= 2 && parts[0] == QLatin1String("inverters") &&
                !parts[1].isEmpty()) {
                candidates.append(packageText + QStringLiteral("/inverters/") + parts[1]);
            }
        }
    }
    candidates.removeDuplicates();
    return candidates;
}

// A folder qualifies by holding a file main.yaml, a file by having a zip directory. A path that
// does not exist is neither and gives false.
bool isInstrumentPackagePath(const QString &path)
{
    const QFileInfo info(path);
    if (info.isDir()) {
        return QFileInfo(QDir(path).filePath(QStringLiteral("main.yaml"))).isFile();
    }
    return info.isFile() && Toval::hasZipDirectory(path);
}

ConnectionKind connectionKindOf(const std::shared_ptr<Toval::PackLoader> &pack)
{
    if (!pack) {
        return ConnectionKind::SerialPort;
    }
    // Stands in when main.yaml or its instrument_type is absent, which leads to the serial port.
    // Only the exact text "kelmar" selects a network address.
    QString type = QStringLiteral("orvodaq");
    try {
        if (pack->exists(QStringLiteral("main.yaml"))) {
            type = loadYamlNode(pack, QStringLiteral("main.yaml"))
                       .toMap()
                       .valueOr(QStringLiteral("instrument_type"), type);
        }
    } catch (const Toval::Exception &) {
        return ConnectionKind::SerialPort;
    }
    return type == QLatin1String("kelmar") ? ConnectionKind::NetworkAddress
                                           : ConnectionKind::SerialPort;
}

// The steps depend on each other: the package text must be settled before the pack is opened, and
// the pack must be open before inverters and connection kind are looked up.
SetupFolderLook lookAtSetupFolder(const QString &folder, bool listPackages,
                                  const QString &packageText, bool pickFirstPackage)
{
    SetupFolderLook look;
    QString failure;
    if (listPackages) {
        look.packages = findInstrumentPackages(folder, &failure);
    }
    look.packageText = packageText;
    // Text already given is never replaced. The listing is sorted, so the pick is the first name
    // ignoring case.
    if (pickFirstPackage && packageText.isEmpty() && !look.packages.isEmpty()) {
        look.packageText = look.packages.first();
    }
    if (!look.packageText.isEmpty()) {
        // A relative package name is resolved against the setup's folder, not the process's
        // current one.
        const QString path = QFileInfo(Spectrometer::resolveRelativePath(look.packageText, folder))
                                 .absoluteFilePath();
        if (isInstrumentPackagePath(path)) {
            try {
                look.pack = Toval::openPack(path);
                look.pack->name = path;
            } catch (const Toval::Exception &) {
                // No package: no inverters from it and a serial-port field.
                look.pack.reset();
            }
        }
    }
    // Cleared so that the next listing's result is not confused with this one.
    if (!failure.isEmpty()) {
        look.failures.append(failure);
        failure.clear();
    }
    // Gets the package text as given, not the resolved path, so a relative package yields relative
    // inverter names.
    look.inverters = findInverterCandidates(folder, look.pack, look.packageText, &failure);
    // The same folder, listed again: said once.
    if (!failure.isEmpty() && !look.failures.contains(failure)) {
        look.failures.append(failure);
    }
    look.connectionKind = connectionKindOf(look.pack);
    return look;
}

// Returns one line for each setting to point out: the remote section's entries and an absolute
// output path. A relative output path gives no line.
QStringList riskyDefaultSettings(const QVariantMap &setup)
{
    QStringList lines;
    // Masked before anything is formatted, so values under password keys do not reach the lines.
    const QVariant remote = maskedPasswords(setup.value(QStringLiteral("remote")));
    const QVariantMap remoteMap = remote.toMap();
    // A section holding nothing but a false enable is left out; with a further key beside it, both
    // are listed.
    const bool onlyDisabled = remoteMap.size() == 1 &&
                              remoteMap.contains(QStringLiteral("enable")) &&
                              !remoteMap.value(QStringLiteral("enable")).toBool();
    if (remote.type() == QVariant::Map && !remoteMap.isEmpty() && !onlyDisabled) {
        for (auto it = remoteMap.cbegin(); it != remoteMap.cend(); ++it) {
            lines.append(QStringLiteral("remote → %1: %2").arg(it.key(), it.value().toString()));
        }
    } else if (remote.isValid() && remote.type() != QVariant::Map) {
        lines.append(QStringLiteral("remote: %1").arg(remote.toString()));
    }
    const QString path =
        setup.value(QStringLiteral("output")).toMap().value(QStringLiteral("path")).toString();
    if (QDir::isAbsolutePath(path)) {
        lines.append(QStringLiteral("output → path: %1").arg(path));
    }
    return lines;
}

// Walks maps and lists recursively and returns a masked copy; the caller's tree stays unchanged.
QVariant maskedPasswords(const QVariant &tree)
{
    if (tree.type() == QVariant::Map) {
        QVariantMap map = tree.toMap();
        for (auto it = map.begin(); it != map.end(); ++it) {
            // The key decides, in any letter case, and its whole value is replaced: a map or list
            // under "Passwords" becomes a single mask, hiding even its size.
            it.value() = it.key().contains(QLatin1String("password"), Qt::CaseInsensitive)
                             ? QVariant(kMask)
                             : maskedPasswords(it.value());
        }
        return map;
    }
    if (tree.type() == QVariant::List) {
        QVariantList list = tree.toList();
        for (QVariant &element : list) {
            element = maskedPasswords(element);
        }
        return list;
    }
    return tree;
}
