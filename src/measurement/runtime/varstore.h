#pragma once

// Instrument variables kept across restarts: only the variables that the instrument package
// declares, announced on every change and kept in a YAML state file next to the setup.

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

namespace Spectrometer {

// Called directly from several threads (GUI, data processor). Lock order: the file mutex first,
// then the value mutex; the value mutex is never held while the file is touched.
class VarStore : public QObject
{
    Q_OBJECT

public:
    // `declared` holds (id, display name) pairs in package order. Loads the file; never throws,
    // a missing or unreadable file gives an empty store. An empty file name keeps the values in
    // memory only: their owner (the Orvo driver, with its own state file) keeps them across runs.
    VarStore(const QString &fileName, const QVector<QPair<QString, QString>> &declared,
             QObject *parent = nullptr);
    // Writes pending changes.
    ~VarStore() override;

    // Invalid when the key has no value.
    QVariant value(const QString &key) const;
    QVariantMap values() const;
    const QString &fileName() const { return m_fileName; }
    const QVector<QPair<QString, QString>> &declared() const { return m_declared; }
    bool isDirty() const;

signals:
    void valueChanged(QString key, QVariant value);

public slots:
    // Stores a declared key's valid value, removes it for an invalid one; undeclared keys are
    // ignored. valueChanged is emitted in every case.
    void set(const QString &key, const QVariant &value);
    // Replaces the state file atomically when values changed since the last load or write; a
    // write that fails keeps the old file and leaves the store dirty for the next try.
    void write();
    void remove(const QString &key);

private:
    void load();
    // The YAML text of the values that YAML can hold; the others are dropped from `values` and
    // each is logged once until it can be saved again. Called with m_fileMutex held.
    QByteArray serialisableText(QVariantMap &values);

    Log::Logger m_logger;
    mutable QMutex m_valueMutex;
    QMutex m_fileMutex;
    QVariantMap m_values;      // guarded by m_valueMutex
    bool m_dirty = false;      // guarded by m_valueMutex
    bool m_failing = false;    // guarded by m_fileMutex; the last write failed and was logged
    QSet<QString> m_unsavable; // guarded by m_fileMutex; keys already logged as unsavable
    QString m_fileName;
    QVector<QPair<QString, QString>> m_declared;
    QMap<QString, QPair<QString, QString>> m_declaredById;
};

} // namespace Spectrometer
