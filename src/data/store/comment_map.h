#pragma once

// The comments users attach to processed records: kept per data folder in one file per day and
// variant, offered as an item model for the comment list.

#include "toval/logger.h"

#include "records/full_record.h"
#include "records/record_metadata.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <QHash>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVector>

class QStandardItemModel;

// Reads and rewrites the "%1-%2.comments" files of one data folder. Rewrites are atomic and
// serialised with other writers (both programs may write one folder) by a lock on the file.
// GUI thread only.
class CommentMap : public QObject
{
    Q_OBJECT

public:
    // Identity of a commented record. Times are UTC; the offset is the begin's UTC offset.
    struct Key
    {
        Key() = default;
        explicit Key(const Spectrometer::RecordHead &head);
        Key(boost::posix_time::ptime beginTime, boost::posix_time::ptime endTime,
            boost::posix_time::time_duration beginUtcOffset, int variantNumber);

        bool operator==(const Key &other) const;
        bool operator!=(const Key &other) const { return !(*this == other); }
        // Any strict order; not-a-date-time sorts after real times.
        bool operator<(const Key &other) const;

        boost::posix_time::ptime begin;
        boost::posix_time::ptime end;
        boost::posix_time::time_duration beginOffset{0, 0, 0};
        int variant = -1;
    };

    explicit CommentMap(QObject *parent = nullptr);
    ~CommentMap() override;

    // While empty nothing is written.
    void setFolder(const QString &folder);
    // The variant number indexes the list; its name names the files.
    void setVariants(const QVector<Spectrometer::DataprocVariant> &variants);
    // Opmode number to the name written into comment lines.
    void setOpmodeNames(const QHash<int, QString> &names);

    // Reads the files of every variant (only days from begin's to end's date when given; an
    // open end reads all) into the comments and rebuilds the model sorted by begin.
    void load(const boost::posix_time::ptime &begin = boost::posix_time::ptime(),
              const boost::posix_time::ptime &end = boost::posix_time::ptime());

    // Three columns "Time", variant, "Comment"; row i is keys()[i].
    [[nodiscard]] QStandardItemModel *model() const { return m_model; }
    [[nodiscard]] const QList<Key> &keys() const { return m_rows; }
    // Empty when there is none or the head is null.
    [[nodiscard]] QString comment(const Spectrometer::RecordHeadPointer &head) const;

public slots:
    // Sets, changes or (empty text) removes the comment and rewrites its day file.
    void setComment(Spectrometer::RecordHeadPointer head, QString comment);
    // Memory only: the comment comes back at the next load.
    void forgetComment(Key key);

private:
    void readVariantFiles(int variant, const boost::posix_time::ptime &begin,
                          const boost::posix_time::ptime &end);
    void readFile(const QString &path, int variant);
    void appendRow(int row, const Key &key, const QString &text);
    void resetModel();
    void writeComment(const Spectrometer::RecordHead &head, const QString &comment);
    [[nodiscard]] QString variantName(int variant) const;

    Log::Logger m_logger;
    QMap<Key, QString> m_comments;
    QList<Key> m_rows;
    QStandardItemModel *m_model = nullptr; // child of this map
    QString m_folder;
    QHash<int, QString> m_opmodeNames;
    QVector<Spectrometer::DataprocVariant> m_variants;
};

Q_DECLARE_METATYPE(CommentMap::Key)
