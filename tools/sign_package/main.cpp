// sign-package: writes the ".signature" of an instrument package folder after its files were
// changed on purpose, so that a measurement loading it reports it as released:
//   sign-package <package folder> ["header line" ...]
// Every file of the folder is listed; header lines become the "#" comment lines.

#include "setup/package_check.h"
#include "toval/atomic_file.h"
#include "toval/errors.h"
#include "toval/pack_loader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList arguments = QCoreApplication::arguments().mid(1);
    QTextStream err(stderr);
    if (arguments.isEmpty() || !QFileInfo(arguments.first()).isDir()) {
        err << "usage: sign-package <package folder> [\"header line\" ...]\n";
        return 2;
    }
    const QString folder = arguments.takeFirst();
    try {
        const QByteArray signature =
            Spectrometer::makePackageSignature(Toval::openPack(folder), arguments);
        QString error;
        if (!Toval::writeFileAtomically(QDir(folder).filePath(QStringLiteral(".signature")),
                                        signature, &error)) {
            err << "sign-package: " << error << '\n';
            return 1;
        }
    } catch (const Toval::Exception &e) {
        err << "sign-package: " << e.message() << '\n';
        return 1;
    }
    return 0;
}
