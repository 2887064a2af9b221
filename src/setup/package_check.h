#pragma once

// Compares the files of an instrument package with its ".signature" list: header comment lines,
// then one line per file with its SHA-1, its git blob id, its size and its path.

#include <QString>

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
    // False when a listed file differs, is missing or cannot be read, and for a package without
    // ".signature": nothing then vouches for its files.
    bool ok = false;
};

// Never throws for the package's files: a file that cannot be read is reported by name.
PackageCheck checkPackageSignatures(const std::shared_ptr<Toval::PackLoader> &package);

// The ".signature" text for the given files of a package, each read through the package; header
// lines are written after "# ". Used to sign a package after it was changed on purpose.
QByteArray makePackageSignature(const std::shared_ptr<Toval::PackLoader> &package,
                                const QStringList &headerLines);

} // namespace Spectrometer
