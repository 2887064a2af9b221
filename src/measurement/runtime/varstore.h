#pragma once

// Instrument variables kept across restarts: only the variables that the instrument package
// declares, announced on every change and kept in a YAML state file next to the setup.

#include "measurement/runtime/state_keeper.h"
#include "toval/logger.h"

#include <QMap>
#include <QMutex>
#include <QObject>
#include <QPair>
#include <QSet>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <QVector>

#include <memory>

namespace Spectrometer {

// Called directly from several threads (GUI, data processor); no caller waits for the file's
// disk: the file is written and read again through a StateKeeper, as file jobs answered on the
// store's own thread. Neither mutex is held while the other is taken.
class VarStore : public QObject
{
    Q_OBJECT

public:
    // `declared` holds (id, display name) pairs in package order. Loads the file, waiting for its
    // disk (the load's thread may); never throws. A missing file or one without values gives an
    // empty store; a file the disk failed to read is said, kept and read again, and its values
    // then take the place of those set meanwhile. An empty file name keeps the values in memory
    // only: their owner (the Orvo driver, with its own state file) keeps them across runs.
    VarStore(const QString &fileName, const QVector<QPair<QString, QString>> &declared,
             QObject *parent = nullptr);
    // Writes pending changes, without waiting for them (the program's end does, within its
    // bound).
    ~VarStore() override;

    // Invalid when the key has no value.
    QVariant value(const QString &key) const;
    QVariantMap values() const;
    const QString &fileName() const { return m_fileName; }
    const QVector<QPair<QString, QString>> &declared() const { return m_declared; }
    // True when values changed since they were last handed to a write, when that write failed,
    // and while the file's own values are still unread.
    bool isDirty() const;
    // Tests: the file's keeper; null for a store in memory only. Its own thread only.
    StateKeeper *keeper() { return m_keeper.get(); }

signals:
    void valueChanged(QString key, QVariant value);

public slots:
    // Stores a declared key's valid value, removes it for an invalid one; undeclared keys are
    // ignored. valueChanged is emitted in every case.
    void set(const QString &key, const QVariant &value);
    // Any thread, never waiting: hands the values, when changed since the last load or write, to
    // the store's thread, whose keeper replaces the state file atomically as a file job. A write
    // that fails keeps the old file and leaves the store dirty for the next try; nothing is
    // written over a file whose values have not been read.
    void write();
    void remove(const QString &key);

private:
    void load();
    // The values that YAML can hold; the others are dropped and each is logged once until it can
    // be saved again.
    QVariantMap savableValues(QVariantMap values);
    // The store's thread: the saved values, read late, take the place of those set meanwhile.
    void takeLateRead(const QVariantMap &saved);
    void markDirty();

    Log::Logger m_logger;
    mutable QMutex m_valueMutex;
    QMutex m_fileMutex;
    QVariantMap m_values;      // guarded by m_valueMutex
    bool m_dirty = false;      // guarded by m_valueMutex
    QSet<QString> m_unsavable; // guarded by m_fileMutex; keys already logged as unsavable
    QString m_fileName;
    QVector<QPair<QString, QString>> m_declared;
    QMap<QString, QPair<QString, QString>> m_declaredById;
    // Used on the store's thread, and by the destructor; null without a file.
    std::unique_ptr<StateKeeper> m_keeper;
};

} // namespace Spectrometer
