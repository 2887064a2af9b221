#pragma once

// What the setup dialog computes without a screen: the sequence and period texts, the merge of
// the saved averages, package and inverter discovery, the connection kind of a package and the
// settings of a package's default setup that the user must see before they are used.

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <memory>
#include <utility>
#include <vector>

namespace Toval {
class PackLoader;
}

struct SequenceParse
{
    // [opmode text, seconds] pairs; empty when the text is invalid.
    QVariantList pairs;
    bool valid = true;
    // Empty for the invalid forms that carry no message (an item without a space).
    QString error;
};

// "ions 120, particles 120, offset 60". Stops at the first bad item. An empty validOpmodes
// allows any name. Durations are not range-checked.
SequenceParse parseSequenceText(const QString &text, const QStringList &validOpmodes);

// "10, x, 10, 60" gives [10, 60]: integers in order of first appearance, other parts dropped.
QVariantList parseAveragingPeriods(const QString &text);

// The stored "save_averages" list after the period check boxes: a checked period is appended
// when missing, an unchecked one removed everywhere; periods without a box stay.
QVariantList mergeSaveAverages(const QVariantList &stored,
                               const std::vector<std::pair<int, bool>> &periodBoxes);

// True when the list holds a number equal to value (ints and texts of numbers alike).
bool containsPeriod(const QVariantList &list, int value);

// Names of the entries of folder that look like instrument packages, sorted ignoring case. A
// folder that cannot be listed (Toval::listFolder) gives none and, when given, *failure naming
// it and the reason.
QStringList findInstrumentPackages(const QString &folder, QString *failure = nullptr);

// Inverter files of folder, then "packageText/inverters/<entry>" for each entry of the pack's
// "inverters" folder (a subfolder once, under its own name). Repeats removed. *failure as for
// findInstrumentPackages.
QStringList findInverterCandidates(const QString &folder,
                                   const std::shared_ptr<Toval::PackLoader> &pack,
                                   const QString &packageText, QString *failure = nullptr);

// Whether a path may be opened as a package while the user types it: a folder holding
// "main.yaml", or a file that is a zip archive. Anything else (a parent folder, "/") would be
// scanned whole.
bool isInstrumentPackagePath(const QString &path);

enum class ConnectionKind
{
    SerialPort = 1,
    NetworkAddress = 2,
};

// From the pack's "main.yaml" → "instrument_type": "kelmar" is a network address; no pack,
// no or a bad "main.yaml", "orvodaq" or anything else is a serial port.
ConnectionKind connectionKindOf(const std::shared_ptr<Toval::PackLoader> &pack);

// What the setup dialog shows of a setup's folder and instrument package. Built off the
// window's thread (the folder may be on a share that does not answer), so it owns its pack.
struct SetupFolderLook
{
    // The packages found in the folder; empty when not listed.
    QStringList packages;
    // The package text looked at: the one asked for, or the first package found when asked to
    // pick one for an empty text.
    QString packageText;
    // Null when the text names no package that opens.
    std::shared_ptr<Toval::PackLoader> pack;
    QStringList inverters;
    ConnectionKind connectionKind = ConnectionKind::SerialPort;
    // "Could not list the folder ...": the folder could not be read, which is not an empty one.
    QStringList failures;
};

// Lists the packages of folder (when listPackages), opens the package that packageText names
// (relative to folder; only what isInstrumentPackagePath allows), and finds its inverters and
// connection kind. Reads the disk: never on the window's thread.
SetupFolderLook lookAtSetupFolder(const QString &folder, bool listPackages,
                                  const QString &packageText, bool pickFirstPackage);

// One line per setting of a package's default setup that reaches beyond the setup's folder:
// remote access (passwords masked) and an absolute output path. Empty when there is none.
QStringList riskyDefaultSettings(const QVariantMap &setup);

// The tree with the value of every map key that names a password (any case) replaced by
// "********", so that setups can be shown on screen.
QVariant maskedPasswords(const QVariant &tree);
