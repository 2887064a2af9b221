/*
 * Decides from file names alone which files of a folder belong to a choice, and which window-setup
 * file goes with them. findDataFiles turns the choice map into a whole-name pattern with
 * dataFilePattern, then filters the folder listing by it and by the date in each name; no data
 * file is opened. findWindowSetupFile works apart from these two and looks in at most two folders.
 * Nothing is kept between calls.
 */
#include "gui/lumivue/data_files.h"

#include <QDate>
#include <QDateTime>

namespace {

const QString kDefaultSetup = QStringLiteral("default.windowsetup");

} // namespace

// The older family writes "2024-03-07.sig" and ignores the variant; the current one writes
// "20240307-main.records" for variant "main". Both patterns must keep the year, month and day in
// groups 1 to 3, because findDataFiles reads them without knowing the family.
QRegularExpression dataFilePattern(bool legacyFiles, const QString &variant)
{
    const QString pattern =
        legacyFiles
            ? QStringLiteral(R"((\d{4})-(\d{2})-(\d{2})(\.sig|\.log|\..*\.qvt))")
            : QStringLiteral(
                  R"((\d{4})(\d{2})(\d{2})-%1(\.diagnostics|\.currents|\.flags|\.records|-.*\.spectra))")
                  .arg(QRegularExpression::escape(variant));
    // Unanchored, the pattern would also accept "20240307-main.records.bak" by its front part.
    return QRegularExpression(QRegularExpression::anchoredPattern(pattern));
}

QStringList findDataFiles(const QVariantMap &choice)
{
    const QDir folder(choice.value(QStringLiteral("folderName")).toString());
    const QRegularExpression pattern =
        dataFilePattern(choice.value(QStringLiteral("legacyFiles")).toBool(),
                        choice.value(QStringLiteral("variant")).toString());
    const bool limitBegin = choice.value(QStringLiteral("limitBegin")).toBool();
    const bool limitEnd = choice.value(QStringLiteral("limitEnd")).toBool();
    // The time of day is dropped: a begin of 7 March 15:00 still admits the file of 7 March.
    const QDate begin = choice.value(QStringLiteral("beginTime")).toDateTime().date();
    const QDate end = choice.value(QStringLiteral("endTime")).toDateTime().date();

    QStringList paths;
    const QStringList names = folder.entryList(QDir::Files);
    for (const QString &name : names) {
        const QRegularExpressionMatch match = pattern.match(name);
        if (!match.hasMatch()) {
            continue;
        }
        const QDate date(match.captured(1).toInt(), match.captured(2).toInt(),
                         match.captured(3).toInt());
        // An impossible date in a name compares as invalid: it passes no limit that is set.
        if ((limitBegin && (!date.isValid() || date < begin)) ||
            (limitEnd && (!date.isValid() || date > end))) {
            continue;
        }
        paths.append(folder.filePath(name));
    }
    return paths;
}

QString findWindowSetupFile(const QDir &folder, Log::Logger *logger)
{
    const QString fallback = folder.filePath(kDefaultSetup);
    QDir dir = folder;
    for (int step = 0; step < 2; ++step) {
        const QStringList found = dir.entryList({QStringLiteral("*.windowsetup")});
        const bool hasDefault = found.contains(kDefaultSetup);
        if (found.size() == 1) {
            logger->log(7, QStringLiteral("Found a single window setup file in '%1'. Using it.")
                               .arg(dir.path()));
            return dir.filePath(found.front());
        }
        if (hasDefault && found.size() == 2) {
            logger->log(7, QStringLiteral("Found two window setup files in '%1'. Using the one "
                                          "that is not 'default.windowsetup'.")
                               .arg(dir.path()));
            // The default may be listed on either side: "autumn" sorts before it and is front(),
            // "winter" sorts after it and is back().
            return dir.filePath(found.front() == kDefaultSetup ? found.back() : found.front());
        }
        if (hasDefault) {
            logger->log(7, QStringLiteral("Found several window setup files in '%1'. Using "
                                          "'default.windowsetup'.")
                               .arg(dir.path()));
            return dir.filePath(kDefaultSetup);
        }
        // Several files without a default decide nothing, so the search goes on as if there were
        // none.
        logger->log(
            7, found.isEmpty()
                   ? QStringLiteral("Found no window setup files in '%1'").arg(dir.path())
                   : QStringLiteral("Found too many window setup files in '%1'").arg(dir.path()));
        // Only the first pass steps up, so the grandparent is not searched; a failed step ends in
        // the fallback.
        if (step == 0 && !dir.cdUp()) {
            break;
        }
    }
    return fallback;
}
