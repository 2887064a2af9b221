/*
 * Turns paths into a map of ready inverters. A search starts in findInverters with a fresh Search,
 * and findInPath sorts each path into folder, map file, pack or inverter file, calling itself
 * through findInList for whatever a map lists. The bytes of an inverter file or pack member go to
 * parseInverterFile, which parses the YAML, has readInverterParts check and derive the values, and
 * builds the immutable Inverter. The parsing functions throw, while the search catches
 * InverterFileError at each item and adds a line to the error list. Search carries state down the
 * recursion, so whoever changes its stack or folder must put it back before returning.
 */
#include "spectra/inverter_loader.h"

#include "spectra/mobility_converter.h"

#include "toval/errors.h"
#include "toval/folder_listing.h"
#include "toval/node.h"
#include "toval/pack_loader.h"
#include "toval/regular_file.h"
#include "toval/yaml.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>

namespace SpectMath {

namespace {

// The comparison is case-sensitive, so "A.KVIX" is not taken for an inverter. Works on a bare file
// name as well as on a whole member path, since only the end counts.
bool isInverterFileName(const QString &name)
{
    return name.endsWith(QLatin1String(".kvix")) || name.endsWith(QLatin1String(".inverter"));
}

// Asked only about a path that exists as a whole. A path that runs on into a file is handed to
// readPack whatever that file is called.
bool isPackFileName(const QString &name)
{
    return name.endsWith(QLatin1String(".kvip")) || name.endsWith(QLatin1String(".zip"));
}

// Archives made on Windows may separate folders with "\".
bool isConfinedMember(const QString &path)
{
    // Replaces in a copy, because QString::replace changes its object in place and callers still
    // quote the original spelling in their messages.
    return Toval::isConfinedPath(QString(path).replace(QLatin1Char('\\'), QLatin1Char('/')));
}

// A null list means the caller wants no messages; they are dropped and the search goes on the same
// way.
void addError(QStringList *errors, const QString &message)
{
    if (errors) {
        errors->append(message);
    }
}

// Later entries come first within a key, as if each had been inserted after those of into.
void merge(InverterMap &into, const InverterMap &from)
{
    // unite() keeps entries with equal keys side by side instead of replacing them, so an inverter
    // found twice stays twice until removeDuplicateInverters runs.
    into.unite(from);
}

void insertInverter(InverterMap &map, const InverterPointer &inverter)
{
    map.insert(inverter->info->opmode, inverter);
}

// The two constructor arguments of an Inverter while they can still be changed. Inverter holds
// both as const, so every derived value and default has to be in place before they are moved into
// it.
struct InverterParts
{
    Inversion::Parameters parameters;
    SpectrumInfo info;
};

// Turns a unit error into a NodeError carrying the setting's path, so that callers of
// readInverterParts have one exception type to handle for bad settings.
Unit readUnit(const Node &node, const UnitDictionary &units)
{
    const QString text = node.as<QString>();
    try {
        return parseUnit(text, units);
    } catch (const UnitParsingError &e) {
        throw NodeError(
            QStringLiteral("Setting '%1' not understandable: %2").arg(node.path(), e.message()));
    }
}

// Works in a fixed order: settings first, then the size grid, then the axes and defaults derived
// from them, then the size checks, and last the total weights, which need the finished
// description.
InverterParts readInverterParts(const Node &root, const UnitDictionary &units, const QString &hash)
{
    const NodeMap map = root.toMap();
    InverterParts parts;
    Inversion::Parameters &par = parts.parameters;
    SpectrumInfo &info = parts.info;

    // A file without the key counts as format 0, which names its matrix "instrument" instead of
    // "instrument_matrix". Format 1 is the newest understood here; 2 and above are refused before
    // anything else is read.
    const int format = map.valueOr<int>(QStringLiteral("format"), 0);
    if (format > 1) {
        throw NodeError(QStringLiteral("Inverter requires a newer Lumivue/Tessaro."));
    }
    // When the key is absent the matrix stays as constructed, and the size check further down
    // takes zero rows to mean that there is no post-transform.
    const Node posttransform = map.value(QStringLiteral("posttransform"));
    if (posttransform.isValid()) {
        par.posttransform = readInverterMatrix(posttransform);
    }
    par.instrument_matrix = readInverterMatrix(
        map[format != 0 ? QStringLiteral("instrument_matrix") : QStringLiteral("instrument")]);
    par.smoothing = map.valueOr<double>(QStringLiteral("smoothing"), 0.0);
    info.name = map[QStringLiteral("name")].as<QString>();
    map.read(QStringLiteral("inverter_name"), info.inverter_name);
    map.read(QStringLiteral("comment"), info.comment);
    map.read(QStringLiteral("opmode"), info.opmode);
    map.read(QStringLiteral("electrometer_group"), info.electrometer_group);
    const Node yunit = map[QStringLiteral("yunit")];
    const QString yunitText = yunit.as<QString>();
    // Not done through readUnit because this message quotes the unit text itself along with its
    // path.
    try {
        info.yunit = parseUnit(yunitText, units);
    } catch (const UnitParsingError &) {
        throw NodeError(QStringLiteral("Unknown unit '%1' at '%2'").arg(yunitText, yunit.path()));
    }
    map.read(QStringLiteral("initial_regul_coef"), par.initial_regul_coef);
    map.read(QStringLiteral("next_regul_coef"), par.next_regul_coef);
    par.neg_remove_iterations = map.valueOr<int>(QStringLiteral("neg_remove_iterations"), 10);
    map.read(QStringLiteral("neg_remove_coef"), par.neg_remove_coef);
    map.read(QStringLiteral("regul_smoothing_coef"), par.regul_smoothing_coef);
    par.regul_off_diag_correction =
        map.valueOr<bool>(QStringLiteral("regul_off_diag_correction"), false);
    // Files of format 0 predate the key and always biased negative signals.
    par.neg_signal_bias =
        format > 0 ? map.valueOr<bool>(QStringLiteral("neg_signal_bias"), false) : true;
    // Read into a local first, so that par.regul_limit is assigned only when the file gives a
    // limit; a missing key must not turn into a limit of 0.
    double limit = 0.0;
    if (map.read(QStringLiteral("regul_limit"), limit)) {
        par.regul_limit = limit;
    }

    const NodeMap xpoints = map[QStringLiteral("xpoints")].toMap();
    const NodeList points = xpoints[QStringLiteral("points")].toList();
    const Node type = xpoints[QStringLiteral("type")];
    const QString typeText = type.as<QString>();
    const Node unitNode = xpoints[QStringLiteral("unit")];
    // Collected before the type is looked at, since the type decides whether they become radius or
    // mobility points.
    std::vector<double> values;
    values.reserve(static_cast<std::size_t>(points.size()));
    for (int i = 0; i < points.size(); ++i) {
        values.push_back(points[i].as<double>());
    }
    if (typeText == QLatin1String("radius")) {
        info.radius_unit = readUnit(unitNode, units);
        info.x_scale = DistributionScale::Radius;
        info.radius_points = std::move(values);
    } else if (typeText == QLatin1String("mobility")) {
        info.mobility_unit = readUnit(unitNode, units);
        info.x_scale = DistributionScale::Mobility;
        info.mobility_points = std::move(values);
    } else {
        throw NodeError(
            QStringLiteral("Setting '%1' must be 'radius' or 'mobility'").arg(type.path()));
    }

    // removeDuplicateInverters compares this value, so two inverters given the same hash count as
    // one.
    info.hash = hash;
    // Has to follow the points, unit and scale set above and come before xPoints() and
    // fractionWeights() are used below.
    info.updateAxes();
    info.fillDefaults();

    // Matrices that do not fit each other or the grid would fail every record; refuse them here.
    const std::size_t signalCount = par.instrument_matrix.size1();
    // Example: a 25 x 60 instrument matrix takes 25 signals to 60 intermediate values. A
    // post-transform must then have 60 rows; if it is 60 x 40, outputs becomes 40 and the size
    // grid must have 40 points. Without one, outputs stays 60 and so must the grid.
    const std::size_t intermediate = par.instrument_matrix.size2();
    std::size_t outputs = intermediate;
    if (par.posttransform.size1() > 0) {
        if (par.posttransform.size1() != intermediate) {
            throw NodeError(QStringLiteral("Inverter '%1': the post-transform has %2 rows, but the "
                                           "instrument matrix has %3 columns")
                                .arg(root.path())
                                .arg(par.posttransform.size1())
                                .arg(intermediate));
        }
        outputs = par.posttransform.size2();
    }
    const std::size_t gridPoints = info.xPoints().size();
    if (outputs != gridPoints) {
        throw NodeError(QStringLiteral("Inverter '%1' gives %2 values, but its size grid has %3 "
                                       "points")
                            .arg(root.path())
                            .arg(outputs)
                            .arg(gridPoints));
    }
    // Smoothing asks for as many output values as signals. In the 25-signal, 40-value example any
    // smoothing above 0 is refused, while a smoothing of 0 loads.
    if (par.smoothing > 0.0 && outputs != signalCount) {
        throw NodeError(QStringLiteral("Inverter '%1' cannot smooth %2 values with %3 signals")
                            .arg(root.path())
                            .arg(outputs)
                            .arg(signalCount));
    }

    // The range from 0 to infinity covers every size, so the weights give the total number
    // concentration. They depend only on the description and are worked out once here instead of
    // for each spectrum.
    MobilitySize smallest;
    smallest.diameter = 0.0;
    smallest.diameterUnit = info.radius_unit;
    MobilitySize largest;
    largest.diameter = std::numeric_limits<double>::infinity();
    largest.diameterUnit = info.radius_unit;
    const std::vector<double> weights =
        info.fractionWeights(smallest, largest, ConcentrationType::Number);
    // The false argument skips preserving old elements, which is fine because the copy below
    // overwrites every one. The vector must be sized first, as std::copy does not grow it.
    par.total_weights.resize(weights.size(), false);
    std::copy(weights.begin(), weights.end(), par.total_weights.begin());
    return parts;
}

// One search: its error list and the folders and map files being expanded, so that a path
// leading back into one of them is reported instead of followed.
struct Search
{
    // A reference, so the dictionary must outlive the search; the Search objects are locals of
    // findInverters and end before it returns.
    const UnitDictionary &units;
    QStringList *errors = nullptr;
    // Canonical paths of the folders and map files open at this moment, outermost first. It is a
    // stack, not a record of everything visited: a folder reached twice side by side is searched
    // twice, and only a loop is cut.
    QStringList expanding;
    // The folder being walked, whose entries (links among them) must stay inside it; empty for
    // paths a user or a map file named, which are taken as they lead.
    QString folder;
};

// How a file met by the search is opened: within the walked folder, and bounded.
Toval::OpenOptions openOptions(const Search &search, qint64 maxBytes)
{
    // An empty search.folder selects the rule that follows links; otherwise the folder is passed
    // along as the boundary the opener checks against.
    Toval::OpenOptions options;
    options.links =
        search.folder.isEmpty() ? Toval::LinkRule::Follow : Toval::LinkRule::InsideFolder;
    options.folder = search.folder;
    options.maxBytes = maxBytes;
    return options;
}

// Declared ahead because the definitions stand in later unnamed namespace blocks, which in one
// translation unit are all the same namespace.
QStringList readMapFile(const QString &path, const Toval::OpenOptions &options);

InverterMap readPack(const QString &packPath, const QString &prefix, const UnitDictionary &units,
                     QStringList *errors, const Toval::OpenOptions &options);

// findInPath and findInList call each other: a map file expands to a list, and each listed path
// may be another map file.
InverterMap findInList(const QStringList &paths, Search &search);

// Pushes a folder or map file onto the expansion stack; false (with one error line) when the
// search has come back to it.
bool enter(const QString &path, Search &search)
{
    // The canonical path resolves links, so a folder reached again through a link is still
    // recognised. It is empty for a path that does not exist, which is why both callers enter only
    // after checking existence.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    if (search.expanding.contains(canonical)) {
        addError(
            search.errors,
            QStringLiteral("Inverter search leads back to '%1'; not followed again").arg(path));
        // Nothing was pushed in this case, so the caller must return without removeLast(). After a
        // true result exactly one removeLast() is due.
        return false;
    }
    search.expanding.append(canonical);
    return true;
}

// Handles one path, whatever it leads to. Kinds are tested in the order missing, folder, map,
// pack, inverter file; a file of any other name gives an empty result without a message, so
// folders may hold unrelated files.
InverterMap findInPath(const QString &path, Search &search)
{
    InverterMap result;
    const QFileInfo fileInfo(path);
    // A link in a walked folder is followed only as far as the folder reaches: one out of it may
    // lead to a device or to files another account placed there.
    if (!search.folder.isEmpty() && fileInfo.isSymLink() && fileInfo.exists() &&
        !Toval::isInsideFolder(path, search.folder)) {
        addError(search.errors, QStringLiteral("Could not open '%1': %2")
                                    .arg(path, Toval::RegularFile::reasonFor(
                                                   Toval::RegularFile::Refusal::LinkOut)));
        return result;
    }
    // Also reached by a link whose target is gone, as QFileInfo::exists() follows links.
    if (!fileInfo.exists()) {
        QString normalised = path;
        normalised.replace(QLatin1Char('\\'), QLatin1Char('/'));
        QStringList components = normalised.split(QLatin1Char('/'));
        QStringList member;
        // Moves trailing components into member until the front part exists. For
        // "pack.kvip/sub/a.inverter" it takes "a.inverter", then "sub", stops at "pack.kvip" and
        // leaves "sub/a.inverter" as the prefix. At least one component stays, so the loop ends
        // even when nothing exists.
        while (components.size() > 1 && !QFileInfo::exists(components.join(QLatin1Char('/')))) {
            member.prepend(components.takeLast());
        }
        const QString existing = components.join(QLatin1Char('/'));
        // Anything but a folder is taken for the pack: the opener names what it is.
        const QFileInfo existingInfo(existing);
        if (existingInfo.exists() && !existingInfo.isDir()) {
            return readPack(existing, member.join(QLatin1Char('/')), search.units, search.errors,
                            openOptions(search, -1));
        }
        addError(search.errors, QStringLiteral("Path '%1' does not exist").arg(path));
        return result;
    }

    const QString name = fileInfo.fileName();
    // Tested before the name endings, so a folder called "old.zip" is walked as a folder and not
    // opened as a pack.
    if (fileInfo.isDir()) {
        if (!enter(path, search)) {
            return result;
        }
        const QDir dir(path);
        // Pipes and devices too: one with an inverter's name is named in the errors, not passed
        // over in silence. A folder that cannot be read (tried again) is named too: what it
        // listed before its error is still searched.
        const Toval::FolderListing listing = Toval::listFolder(path);
        if (!listing.isListed()) {
            addError(search.errors, listing.failure(path));
        }
        // Only the outermost walked folder becomes the boundary. Walking /data and then /data/a
        // keeps /data, so a link from a to its neighbour b is still followed. The old value is put
        // back afterwards, or the next path named by the user would be confined to this folder.
        const QString walked = search.folder;
        if (walked.isEmpty()) {
            search.folder = path;
        }
        for (const Toval::FolderEntry &entry : listing.entries) {
            merge(result, findInPath(dir.filePath(entry.name), search));
        }
        search.folder = walked;
        search.expanding.removeLast();
    } else if (name.endsWith(QLatin1String(".invmap"))) {
        if (!enter(path, search)) {
            return result;
        }
        QStringList listed;
        // A flag instead of an early return, so that a map file that fails to read still reaches
        // the removeLast() below and leaves the stack balanced.
        bool readable = true;
        try {
            listed = readMapFile(path, openOptions(search, kMaxInverterMapBytes));
        } catch (const InverterFileError &e) {
            addError(search.errors, e.message());
            readable = false;
        }
        if (readable) {
            // The paths a map lists are named on purpose, wherever they lead.
            const QString walked = search.folder;
            // An empty folder lifts the boundary while the list is searched. It must be restored
            // afterwards, because the remaining entries of the folder holding this map are still
            // confined to it.
            search.folder.clear();
            result = findInList(listed, search);
            search.folder = walked;
        }
        search.expanding.removeLast();
    } else if (isPackFileName(name)) {
        // Its entries are read in bounded blocks, each bounded on its own: no bound on the
        // archive.
        result = readPack(path, QString(), search.units, search.errors, openOptions(search, -1));
    } else if (isInverterFileName(name)) {
        Toval::RegularFile file =
            Toval::openRegularFile(path, openOptions(search, kMaxInverterFileBytes));
        QByteArray content;
        if (!file.isOpen() || !file.readAll(&content)) {
            addError(search.errors,
                     file.explained(QStringLiteral("Could not open file '%1'").arg(path)));
            return result;
        }
        // Only this file is lost when parsing fails: the result stays empty and the caller carries
        // on with its next path.
        try {
            insertInverter(result, parseInverterFile(content, path, search.units));
        } catch (const InverterFileError &e) {
            addError(search.errors, e.message());
        }
    }
    removeDuplicateInverters(result);
    return result;
}

// When two paths lead to files with the same bytes, the copy from the later path survives: merging
// puts it first within its opmode, and the removal keeps the first. That decides which file name
// serves as default inverter name.
InverterMap findInList(const QStringList &paths, Search &search)
{
    InverterMap result;
    for (const QString &path : paths) {
        merge(result, findInPath(path, search));
    }
    removeDuplicateInverters(result);
    return result;
}

} // namespace

InverterMap findInverters(const QString &path, const UnitDictionary &units, QStringList *errors)
{
    // Starts with no folder boundary, so the path the caller named may itself be a link to
    // anywhere.
    Search search{units, errors, {}, {}};
    return findInPath(path, search);
}

InverterMap findInverters(const QStringList &paths, const UnitDictionary &units,
                          QStringList *errors)
{
    // One Search serves all paths. Its stack is empty again after each, since every successful
    // enter() is paired with a removal, so naming a folder twice is not reported as a loop.
    Search search{units, errors, {}, {}};
    return findInList(paths, search);
}

QStringList readInverterMapFile(const QString &path)
{
    Toval::OpenOptions options;
    options.maxBytes = kMaxInverterMapBytes;
    return readMapFile(path, options);
}

namespace {

// Only the values of the map matter, not its keys. A value is either a path or a map of paths, one
// level deep; a single bad value rejects the whole file, and no partial list is returned.
QStringList readMapFile(const QString &path, const Toval::OpenOptions &options)
{
    Toval::RegularFile file = Toval::openRegularFile(path, options);
    QByteArray content;
    if (!file.isOpen() || !file.readAll(&content)) {
        throw InverterFileError(file.explained(QStringLiteral("Unable to open '%1'").arg(path)));
    }
    QVariantList documents;
    try {
        documents = Toval::YamlReader(content, path).documents();
    } catch (const Toval::YamlError &e) {
        throw InverterFileError(e.message());
    }
    if (documents.size() != 1 || documents.first().userType() != QMetaType::QVariantMap) {
        throw InverterFileError(QStringLiteral("File '%1' has bad structure").arg(path));
    }
    const QDir folder = QFileInfo(path).absoluteDir();
    QStringList paths;
    // QDir::filePath leaves absolute paths alone: in a map file in /data/maps, "a.kvix" becomes
    // /data/maps/a.kvix, while "/x/b.kvix" stays as written.
    const auto add = [&](const QString &listed) { paths.append(folder.filePath(listed)); };
    try {
        const NodeMap map =
            Node(documents.first(), std::make_shared<NodeIdentity>(nullptr, path)).toMap();
        for (auto it = map.begin(); it != map.end(); ++it) {
            const Node entry = map.child(it);
            const int type = entry.value().userType();
            if (type == QMetaType::QString) {
                add(entry.as<QString>());
            } else if (type == QMetaType::QVariantMap) {
                const NodeMap inner = entry.toMap();
                for (auto innerIt = inner.begin(); innerIt != inner.end(); ++innerIt) {
                    add(inner.child(innerIt).as<QString>());
                }
            } else {
                // This is not a NodeError, so it passes the handler below and reaches the caller
                // unchanged.
                throw InverterFileError(
                    QStringLiteral("Setting '%1' must be a string or map").arg(entry.path()));
            }
        }
    } catch (const NodeError &e) {
        // A value of a map entry that is no text costs this map file only.
        throw InverterFileError(e.message());
    }
    return paths;
}

} // namespace

// Runs without a surrounding search, hence the default open options. Members with equal content
// are all returned; a caller that wants one of each runs removeDuplicateInverters itself.
InverterMap readInverterPack(const QString &packPath, const QString &prefix,
                             const UnitDictionary &units, QStringList *errors)
{
    return readPack(packPath, prefix, units, errors, Toval::OpenOptions());
}

namespace {

// Errors here cost one member or the pack and are only listed, never thrown as InverterFileError.
// The prefix is compared as plain text with "/" between folders, so "sub/a" matches "sub/a.kvix"
// and also "sub/ab.kvix".
InverterMap readPack(const QString &packPath, const QString &prefix, const UnitDictionary &units,
                     QStringList *errors, const Toval::OpenOptions &options)
{
    InverterMap result;
    if (!prefix.isEmpty() && !isConfinedMember(prefix)) {
        addError(errors,
                 QStringLiteral("Path \"%1\" lies outside the pack '%2'").arg(prefix, packPath));
        return result;
    }
    // Opened once, through the opener of outside files, and read through that descriptor only:
    // a pipe or a device in its place is named, never waited on or read.
    const QString unable = QStringLiteral("Unable to open inverter pack '%1'").arg(packPath);
    Toval::RegularFile archive = Toval::openRegularFile(packPath, options);
    if (!archive.isOpen()) {
        addError(errors, archive.explained(unable));
        return result;
    }
    std::unique_ptr<Toval::ZipArchive> zip;
    try {
        // The archive takes over the open file, so the local must not be used after this. The
        // unique_ptr lets the object be built inside the try block and live on beyond it.
        zip = std::make_unique<Toval::ZipArchive>(std::move(archive));
    } catch (const Toval::PackLoaderError &) {
        addError(errors, unable);
        return result;
    }
    // Bytes this pack may still yield. After 30 MiB have been read, 2 MiB remain: a 3 MiB member
    // is refused with a line, and a later one of 1 MiB is still read.
    qint64 packBudget = kMaxInverterPackBytes;
    const QVector<Toval::ZipArchive::Entry> &entries = zip->entries();
    for (int i = 0; i < entries.size(); ++i) {
        const Toval::ZipArchive::Entry &entry = entries.at(i);
        // Archives made on Windows may separate folders with "\\".
        const QString memberPath = QString(entry.name).replace(QLatin1Char('\\'), QLatin1Char('/'));
        // Members skipped here cause no message. The check for leaving the pack comes afterwards,
        // so it reports only members that would have been loaded.
        if (entry.isDir || entry.isSymLink || !memberPath.startsWith(prefix) ||
            !isInverterFileName(memberPath)) {
            continue;
        }
        const QString sourceName = QStringLiteral("%1/%2").arg(packPath, memberPath);
        if (!isConfinedMember(memberPath)) {
            addError(
                errors,
                QStringLiteral("Path \"%1\" lies outside the pack '%2'").arg(entry.name, packPath));
            continue;
        }
        // Compared with the declared size, so an oversized member is turned away before it is
        // unpacked.
        if (qint64(entry.size) > packBudget) {
            addError(errors, QStringLiteral("Unable to read inverters from '%1': the pack's "
                                            "inverter files hold more than %2 bytes together")
                                 .arg(sourceName)
                                 .arg(kMaxInverterPackBytes));
            continue;
        }
        QByteArray data;
        try {
            // As a package's file: a read error that may pass is tried again.
            for (int attempt = 1;; ++attempt) {
                try {
                    data = zip->read(i, kMaxInverterFileBytes);
                    break;
                } catch (const Toval::PackReadError &e) {
                    // Attempts count from 1, so the limit is the total number of reads and not of
                    // repeats: with a limit of 3 there would be at most three reads and two
                    // pauses. The pause blocks the calling thread.
                    if (!Toval::isTransientError(e.code()) || attempt >= Toval::kDiskAttempts) {
                        throw;
                    }
                    QThread::msleep(Toval::kDiskRetryMs);
                }
            }
        } catch (const Toval::PackLoaderError &e) {
            addError(errors, e.message());
            continue;
        }
        // Charged before parsing, so a member that turns out to be malformed uses up budget too;
        // its bytes have been unpacked all the same.
        packBudget -= data.size();
        if (data.isEmpty()) {
            addError(errors, QStringLiteral("Unable to read inverters from '%1'").arg(sourceName));
            continue;
        }
        try {
            insertInverter(result, parseInverterFile(data, sourceName, units));
        } catch (const InverterFileError &e) {
            addError(errors, e.message());
        }
    }
    return result;
}

} // namespace

// Everything wrong with the YAML, its structure or its settings leaves here as InverterFileError,
// which is the type the search and the pack reader catch for each item.
InverterPointer parseInverterFile(const QByteArray &bytes, const QString &sourceName,
                                  const UnitDictionary &units)
{
    // Checked here as well as when reading, because a caller may hand over bytes that came through
    // no bounded read.
    if (bytes.size() > kMaxInverterFileBytes) {
        throw InverterFileError(
            QStringLiteral("File '%1' holds %2 bytes, more than the %3 an inverter file may")
                .arg(sourceName)
                .arg(bytes.size())
                .arg(kMaxInverterFileBytes));
    }
    QVariantList documents;
    try {
        documents = Toval::YamlReader(bytes, sourceName).documents();
    } catch (const Toval::YamlError &e) {
        throw InverterFileError(e.message());
    }
    if (documents.size() != 1 || documents.first().userType() != QMetaType::QVariantMap) {
        throw InverterFileError(QStringLiteral("File '%1' has bad structure").arg(sourceName));
    }
    const Node root(documents.first(), std::make_shared<NodeIdentity>(nullptr, sourceName));
    try {
        // The hash is taken over the raw bytes, so two files that differ only in spacing or a YAML
        // comment count as different inverters.
        InverterParts parts =
            readInverterParts(root, units, QString::fromLatin1(contentHash(bytes)));
        // Filled in before the description becomes const. For a pack member the source name is
        // "p.kvip/sub/a.kvix", which gives "a.kvix".
        if (parts.info.inverter_name.isEmpty()) {
            parts.info.inverter_name = QFileInfo(sourceName).fileName();
        }
        return std::make_shared<const Inverter>(
            std::move(parts.parameters),
            std::make_shared<const SpectrumInfo>(std::move(parts.info)));
    } catch (const NodeError &e) {
        throw InverterFileError(e.message());
    }
}

// Unlike parseInverterFile it lets NodeError through, takes the hash from the caller and fills in
// no file name when inverter_name is empty.
InverterPointer readInverter(const Node &root, const UnitDictionary &units, const QString &hash)
{
    InverterParts parts = readInverterParts(root, units, hash);
    return std::make_shared<const Inverter>(
        std::move(parts.parameters), std::make_shared<const SpectrumInfo>(std::move(parts.info)));
}

// The data is a list of rows, each a list of cols numbers. With a mult of 1000 an entry of 250
// becomes 0.25; without the key the divisor is 1 and entries are kept as written.
Inversion::Matrix readInverterMatrix(const Node &node)
{
    const NodeMap map = node.toMap();
    const int rows = map[QStringLiteral("rows")].as<int>();
    const int cols = map[QStringLiteral("cols")].as<int>();
    const NodeList data = map[QStringLiteral("data")].toList();
    const double mult = map.valueOr<double>(QStringLiteral("mult"), 1.0);
    const auto countError = [](const QString &path, int expected, int actual) {
        return NodeError(QStringLiteral("'%1' must hold %2 entries, but holds %3")
                             .arg(path)
                             .arg(expected)
                             .arg(actual));
    };
    // Must come before the casts to std::size_t, where -1 would become an enormous size. The count
    // checks alone would miss a negative cols when rows is 0, since there is then no row to
    // compare.
    for (const char *key : {"rows", "cols"}) {
        const int size = map[QString::fromLatin1(key)].as<int>();
        if (size < 0) {
            throw NodeError(QStringLiteral("'%1' must not be negative, but was %2")
                                .arg(map[QString::fromLatin1(key)].path())
                                .arg(size));
        }
    }
    // Settles the row count before the matrix is allocated and before data is indexed up to rows.
    if (data.size() != rows) {
        throw countError(data.path(), rows, data.size());
    }
    Inversion::Matrix matrix(static_cast<std::size_t>(rows), static_cast<std::size_t>(cols));
    for (int i = 0; i < rows; ++i) {
        const NodeList row = data[i].toList();
        // Each row is checked on its own, so a ragged matrix is reported with the path of the
        // first row of the wrong length.
        if (row.size() != cols) {
            throw countError(row.path(), cols, row.size());
        }
        for (int j = 0; j < cols; ++j) {
            matrix(static_cast<std::size_t>(i), static_cast<std::size_t>(j)) =
                row[j].as<double>() / mult;
        }
    }
    return matrix;
}

void removeDuplicateInverters(InverterMap &map)
{
    QSet<QString> seen;
    for (auto it = map.begin(); it != map.end();) {
        // Refers into the map entry, so it must not be used once erase() has run, which may
        // destroy the inverter. erase() returns the next entry, which is why only the other branch
        // advances the iterator.
        const QString &hash = it.value()->info->hash;
        if (seen.contains(hash)) {
            it = map.erase(it);
        } else {
            seen.insert(hash);
            ++it;
        }
    }
}

QByteArray contentHash(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex();
}

// Shares the descriptions instead of copying them; an entry of the list keeps its description
// alive even after the map and its inverters are gone.
QVector<SpectrumInfoPointer> spectrumInfoList(const InverterMap &map)
{
    QVector<SpectrumInfoPointer> list;
    list.reserve(map.size());
    for (const InverterPointer &inverter : map) {
        list.append(inverter->info);
    }
    return list;
}

QMultiMap<QString, SpectrumInfoPointer> spectrumInfoMap(const InverterMap &map)
{
    // Inserting from the back keeps the order: within a key the last insertion comes first.
    QMultiMap<QString, SpectrumInfoPointer> result;
    // Steps back before reading, because end() refers to no entry; an empty map skips the loop. If
    // a key holds i2 before i1, then i1 is inserted first and i2 after it, which puts i2 in front
    // again.
    for (auto it = map.end(); it != map.begin();) {
        --it;
        result.insert(it.key(), it.value()->info);
    }
    return result;
}

} // namespace SpectMath
