#include "measurement/runtime/varstore.h"

#include "toval/atomic_file.h"
#include "toval/errors.h"
#include "toval/yaml.h"

#include <QMutexLocker>

#include <exception>

namespace Spectrometer {

VarStore::VarStore(const QString &fileName, const QVector<QPair<QString, QString>> &declared,
                   QObject *parent)
    : QObject(parent), m_logger(Log::rootLogger(), QStringLiteral("persistent variables")),
      m_fileName(fileName), m_declared(declared)
{
    for (const auto &pair : m_declared) {
        m_declaredById.insert(pair.first, pair);
    }
    load();
}

VarStore::~VarStore()
{
    write();
}

void VarStore::load()
{
    if (m_fileName.isEmpty()) {
        return;
    }
    QMutexLocker fileLock(&m_fileMutex);
    QVariantList documents;
    try {
        documents = Toval::readYamlFile(m_fileName);
    } catch (const Toval::Exception &e) {
        LOG_TRACE() << "Failed to load persistence file:" << e.message();
        return;
    } catch (const std::exception &e) {
        LOG_TRACE() << "Failed to load persistence file:" << e.what();
        return;
    }
    if (documents.size() != 1) {
        LOG_TRACE() << "Persistence file" << m_fileName << ": has more than 1 document";
    }
    // A file without documents (an empty file) holds no values.
    const QVariant root = documents.isEmpty() ? QVariant() : documents.first();
    QVariantMap map;
    if (root.type() == QVariant::Map) {
        map = root.toMap();
    } else if (!documents.isEmpty()) {
        LOG_TRACE() << "Persistence file" << m_fileName << ": is not a map at root";
    }

    QMutexLocker valueLock(&m_valueMutex);
    m_values.clear();
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (m_declaredById.contains(it.key())) {
            m_values.insert(it.key(), it.value());
        } else {
            LOG_TRACE() << "Unknown persistent variable:" << it.key();
        }
    }
    m_dirty = false;
}

QVariant VarStore::value(const QString &key) const
{
    QMutexLocker lock(&m_valueMutex);
    return m_values.value(key);
}

QVariantMap VarStore::values() const
{
    QMutexLocker lock(&m_valueMutex);
    return m_values;
}

bool VarStore::isDirty() const
{
    QMutexLocker lock(&m_valueMutex);
    return m_dirty;
}

void VarStore::set(const QString &key, const QVariant &value)
{
    {
        QMutexLocker lock(&m_valueMutex);
        if (m_declaredById.contains(key)) {
            if (value.isValid()) {
                m_values.insert(key, value);
            } else {
                m_values.remove(key);
            }
            m_dirty = true;
        }
    }
    emit valueChanged(key, value);
}

void VarStore::remove(const QString &key)
{
    QMutexLocker lock(&m_valueMutex);
    m_values.remove(key);
    m_dirty = true;
}

QByteArray VarStore::serialisableText(QVariantMap &values)
{
    for (auto it = values.begin(); it != values.end();) {
        try {
            Toval::writeYaml(QVariant(QVariantMap{{it.key(), it.value()}}));
            m_unsavable.remove(it.key());
            ++it;
        } catch (const Toval::Exception &e) {
            if (!m_unsavable.contains(it.key())) {
                m_logger.log(Log::Level::Warning,
                             QStringLiteral("Persistent variable %1 cannot be saved: %2")
                                 .arg(it.key(), e.message()));
                m_unsavable.insert(it.key());
            }
            it = values.erase(it);
        }
    }
    return Toval::writeYaml(QVariant(values));
}

void VarStore::write()
{
    QMutexLocker fileLock(&m_fileMutex);
    QVariantMap copy;
    {
        QMutexLocker valueLock(&m_valueMutex);
        if (!m_dirty) {
            return;
        }
        copy = m_values;
        m_dirty = false;
    }
    if (m_fileName.isEmpty()) {
        return;
    }

    QString problem;
    QByteArray text;
    try {
        try {
            text = Toval::writeYaml(QVariant(copy));
        } catch (const Toval::Exception &) {
            LOG_TRACE() << "Persistence file" << m_fileName << ": failed to serialize data";
            // One value that YAML cannot hold must not keep every later value out of the file.
            text = serialisableText(copy);
        }
    } catch (const Toval::Exception &e) {
        problem = e.message();
    }
    // The old file stays in place until the new one is complete.
    if (problem.isEmpty() && !Toval::writeFileAtomically(m_fileName, text, &problem)) {
        LOG_TRACE() << "Persistence file" << m_fileName << ": failed to write" << problem;
    }

    if (problem.isEmpty()) {
        if (m_failing) {
            m_logger.log(Log::Level::Info,
                         QStringLiteral("Persistence file %1 written again").arg(m_fileName));
        }
        m_failing = false;
        return;
    }
    {
        QMutexLocker valueLock(&m_valueMutex);
        m_dirty = true;
    }
    // Writes are retried with every call; one entry per run of failures keeps the log readable.
    if (!m_failing) {
        m_logger.log(
            Log::Level::Error,
            QStringLiteral("Failed to write persistence file %1: %2").arg(m_fileName, problem));
        m_failing = true;
    }
}

} // namespace Spectrometer

#include "moc_varstore.cpp"
