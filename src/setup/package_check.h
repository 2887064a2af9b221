#pragma once

// Compares the files of an instrument package with its ".signature" list: header comment lines,
// then one line per file with its SHA-1, its git blob id, its size and its path.

#include <QString>

#include <functional>
#include <memory>

namespace Toval {
class PackLoader;
}

namespace Spectrometer {

struct PackageCheck
{
    // One line per file, joined by line feeds: listed files in path order, then the rest. At
    // most 20 missing and 20 unlisted files are named, each kind followed by a count of the rest.
    QString report;
    // The "#" lines of ".signature" without their "#", joined by line feeds.
    QString header;
    // False when a listed file differs, is missing or cannot be read, for a package without
    // ".signature", and for one of more files or bytes than a package may hold
    // (Toval::kMaxPackFiles, Toval::kMaxPackBytes), whose files are not digested: nothing then
    // vouches for its files.
    bool ok = false;
    // The check ended early because it was asked to stop: nothing in it counts.
    bool stopped = false;
};

// Never throws for the package's files: a file that cannot be read is reported by name. `stop`,
// when set, is asked before every block that is digested; once it says true the check ends at
// once (PackageCheck::stopped).
PackageCheck checkPackageSignatures(const std::shared_ptr<Toval::PackLoader> &package,
                                    const std::function<bool()> &stop = {});

// The ".signature" text for the given files of a package, each read through the package; header
// lines are written after "# ". Used to sign a package after it was changed on purpose.
// Toval::PackLoaderError for a package of more files or bytes than a package may hold: its
// signature would never be checked.
QByteArray makePackageSignature(const std::shared_ptr<Toval::PackLoader> &package,
                                const QStringList &headerLines);

} // namespace Spectrometer
