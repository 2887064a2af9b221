#pragma once

// Small files written into a temporary folder, and the warnings the readers log, for the
// data-file reader's tests.

#include "data/reader/file_reader.h"

#include "toval/logger.h"

#include "support/qt_print.h"

#include <boost/signals2/connection.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

namespace ReaderTest {

// Every entry that reaches the root logger while it lives.
class LogCapture
{
public:
    LogCapture()
    {
        // The reader's workers log from their own threads.
        m_connection = Log::rootLogger()->addListener([this](Log::Entry entry) {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_entries.push_back(entry);
        });
    }
    ~LogCapture() { m_connection.disconnect(); }

    // Messages whose source is exactly `source`, at level 4. The readers log nothing else but
    // the errors of files that could not be read whole.
    QStringList warnings(const QString &source = QStringLiteral("filereader")) const
    {
        QStringList result;
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (const Log::Entry &entry : m_entries) {
            if (entry.source == source) {
                EXPECT_TRUE(entry.level == 4 || entry.level == 3) << entry.message.toStdString();
                if (entry.level == 4) {
                    result.append(entry.message);
                }
            }
        }
        return result;
    }
    // Messages of `source` at level 3.
    QStringList errors(const QString &source = QStringLiteral("filereader")) const
    {
        QStringList result;
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (const Log::Entry &entry : m_entries) {
            if (entry.source == source && entry.level == 3) {
                result.append(entry.message);
            }
        }
        return result;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Log::Entry> m_entries; // guarded by m_mutex
    boost::signals2::connection m_connection;
};

class Folder
{
public:
    // Writes the bytes as they are and returns the file's path.
    QString write(const QString &name, const QByteArray &content) const
    {
        const QString path = m_dir.filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
        return path;
    }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

inline boost::posix_time::ptime at(const char *text)
{
    return boost::posix_time::time_from_string(text);
}

// A reader without a time window.
inline std::unique_ptr<FileReader> openReader()
{
    return std::make_unique<FileReader>(SpectMath::standardUnits(),
                                        boost::posix_time::ptime(boost::posix_time::neg_infin),
                                        boost::posix_time::ptime(boost::posix_time::pos_infin));
}

// The shared state of one reading, as the file reader sets it up without a time window.
struct TestContext
{
    TestContext()
    {
        context.metadata = std::make_shared<Spectrometer::RecordMetadata>();
        context.units = SpectMath::standardUnits();
        context.datastore = std::make_shared<Datastore>();
        context.datastore->limited = false;
        context.windowBegin = boost::posix_time::ptime(boost::posix_time::neg_infin);
        context.windowEnd = boost::posix_time::ptime(boost::posix_time::pos_infin);
        loader = std::make_unique<DatastoreLoader>(*context.datastore);
        context.loader = loader.get();
    }

    // Files what was loaded first; later rows go into the store in order.
    const RecordPointer &record(std::size_t i) const
    {
        loader->end();
        return context.datastore->records.at(i);
    }

    ReadContext context;
    std::unique_ptr<DatastoreLoader> loader;
};

// A records file of one electrometer and one parameter "p": rows are "begin, end, opmode" and
// the five numbers (cur, curvar, rawcur, volt, p), then the flags cell.
inline QByteArray recordsHeader()
{
    return "# Tessaro records\n"
           "# opmodes: [ions, offset]\n"
           "# total electrometers: 1\n"
           "# electrometer names: [e0]\n"
           "# parameters: [p]\n"
           "# \n"
           "begin_time\tend_time\topmode\tcur_0\tcurvar_0\trawcur_0\tvolt_0\tp\tflags\n";
}

} // namespace ReaderTest
