// sign-package: writes the ".signature" of an instrument package folder after its files were
// changed on purpose, so that a measurement loading it reports it as released:
//   sign-package <package folder> ["header line" ...]
// Every file of the folder is listed; header lines become the "#" comment lines.

#include "setup/package_check.h"
#include "toval/atomic_file.h"
#include "toval/command_line.h"
#include "toval/errors.h"
#include "toval/pack_loader.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>
#include <QTextStream>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("sign-package"));
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Writes the \".signature\" of an instrument package folder. A header "
                       "line that begins with \"-\" goes after \"--\"."));
    parser.addPositionalArgument(QStringLiteral("folder"),
                                 QStringLiteral("The instrument package folder."));
    parser.addPositionalArgument(QStringLiteral("header"),
                                 QStringLiteral("Comment lines of the signature."),
                                 QStringLiteral("[\"header line\" ...]"));
    const int parsed = Toval::parseHelperCommandLine(parser, QCoreApplication::arguments(), 1, -1);
    if (parsed >= 0) {
        return parsed;
    }
    QStringList arguments = parser.positionalArguments();
    QTextStream err(stderr);
    if (!QFileInfo(arguments.first()).isDir()) {
        err << "sign-package: '" << arguments.first() << "' is not a folder\n\n"
            << parser.helpText();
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
