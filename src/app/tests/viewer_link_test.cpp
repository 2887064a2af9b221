// The viewer program links none of what only the measurement program needs: the instrument
// runtime, the drivers, the processors, the remote server, the setup and the measurement window.
// A static link pulls a library's object file whole once one of its symbols is used, so one
// stray include or call shows as that object's symbols in the program.

#include <gtest/gtest.h>

#include <QProcess>
#include <QSet>
#include <QString>
#include <QStringList>

#include <algorithm>

namespace {

// The symbols nm lists as defined in `file`, demangled; with `strongOnly`, only those of code,
// data and read-only data (an inline function or a template instance may be defined in many
// places and proves nothing). Fails the test when nm does not run.
QSet<QString> definedSymbols(const QString &file, bool strongOnly)
{
    QProcess nm;
    nm.start(QStringLiteral(TESSARO_NM),
             {QStringLiteral("-C"), QStringLiteral("--defined-only"), file});
    const bool finished = nm.waitForFinished(60'000);
    EXPECT_TRUE(finished && nm.exitStatus() == QProcess::NormalExit && nm.exitCode() == 0)
        << "nm failed on " << file.toStdString() << ": " << nm.readAllStandardError().toStdString();
    QSet<QString> symbols;
    // "<address> <type> <name>"; a demangled name may hold spaces.
    const QStringList lines =
        QString::fromUtf8(nm.readAllStandardOutput()).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const int typeAt = line.indexOf(QLatin1Char(' ')) + 1;
        if (typeAt <= 0 || line.size() < typeAt + 3 || line.at(typeAt + 1) != QLatin1Char(' ')) {
            continue; // an archive member's heading or an empty line
        }
        const QChar type = line.at(typeAt);
        if (strongOnly && !QStringLiteral("TDBR").contains(type)) {
            continue;
        }
        symbols.insert(line.mid(typeAt + 2));
    }
    return symbols;
}

TEST(ViewerProgram, DefinesNothingOfTheMeasurementOnlyLibraries)
{
    const QSet<QString> viewer = definedSymbols(QStringLiteral(LUMIVUE_PROGRAM), false);
    const QSet<QString> measurement = definedSymbols(QStringLiteral(TESSARO_PROGRAM), false);
    ASSERT_FALSE(viewer.isEmpty());
    // The same reading finds the runtime where it is linked.
    EXPECT_TRUE(
        measurement.contains(QStringLiteral("Spectrometer::registerMeasurementMetaTypes()")));

    for (const QString &archive :
         QStringLiteral(MEASUREMENT_ONLY_ARCHIVES).split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
        SCOPED_TRACE(archive.toStdString());
        const QSet<QString> own = definedSymbols(archive, true);
        ASSERT_FALSE(own.isEmpty());
        QStringList found = (own & viewer).values();
        std::sort(found.begin(), found.end());
        EXPECT_TRUE(found.isEmpty()) << found.size() << " symbols in the viewer, the first: "
                                     << found.mid(0, 5).join(QStringLiteral("; ")).toStdString();
    }
}

} // namespace
