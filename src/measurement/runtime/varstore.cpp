#include "measurement/runtime/varstore.h"

#include "toval/errors.h"
#include "toval/yaml.h"

#include <QFileInfo>
#include <QMetaObject>
#include <QMutexLocker>
#include <QStringList>

#include <exception>

namespace Spectrometer {

namespace {

// One YAML document holding a map of the declared ids; the file's undeclared ids are left out,
// so the next write drops them. Copies only: it runs on the file's lane.
StateFileFormat yamlFormat(const QString &fileName, const QSet<QString> &declared)
{
    StateFileFormat format;
    format.parse = [fileName, declared](const QByteArray &bytes) {
        StateFileFormat::Parsed parsed;
        QVariantList documents;
        try {
            documents = Toval::readYaml(bytes, QFileInfo(fileName).fileName());
        } catch (const Toval::Exception &e) {
            LOG_TRACE() << "Failed to load persistence file:" << e.message();
            return parsed;
        } catch (const std::exception &e) {
            LOG_TRACE() << "Failed to load persistence file:" << e.what();
            return parsed;
        }
        if (documents.size() != 1) {
            LOG_TRACE() << "Persistence file" << fileName << ": has more than 1 document";
        }
        // A file without documents (an empty file) holds no values.
        const QVariant root = documents.isEmpty() ? QVariant() : documents.first();
        QVariantMap map;
        if (root.type() == QVariant::Map) {
            map = root.toMap();
        } else if (!documents.isEmpty()) {
            LOG_TRACE() << "Persistence file" << fileName << ": is not a map at root";
        }
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            if (declared.contains(it.key())) {
                parsed.values.insert(it.key(), it.value());
            } else {
                LOG_TRACE() << "Unknown persistent variable:" << it.key();
            }
        }
        return parsed;
    };
    format.compose = [](const QByteArray &, const QVariantMap &values) {
        return Toval::writeYaml(QVariant(values));
    };
    return format;
}

} // namespace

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
    if (m_keeper) {
        m_keeper->saveAtEnd(savableValues(values()));
    }
}

void VarStore::load()
{
    if (m_fileName.isEmpty()) {
        return;
    }
    QSet<QString> ids;
    for (const auto &pair : m_declared) {
        ids.insert(pair.first);
    }
    m_keeper =
        std::make_unique<StateKeeper>(m_fileName, yamlFormat(m_fileName, ids), this, &m_logger);
    m_keeper->setUnsaved([this] { markDirty(); });
    m_keeper->setLateRead([this](const QVariantMap &saved) { takeLateRead(saved); });
    const StateKeeper::Reading reading = m_keeper->readAtLoad();

    QMutexLocker valueLock(&m_valueMutex);
    m_values = reading.values;
    // Without the saved values the store does not hold what the file does: the first write hands
    // its values on, which has the file read again.
    m_dirty = reading.found == StateKeeper::Found::Unread;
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

void VarStore::markDirty()
{
    QMutexLocker lock(&m_valueMutex);
    m_dirty = true;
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

QVariantMap VarStore::savableValues(QVariantMap values)
{
    try {
        (void)Toval::writeYaml(QVariant(values));
        return values;
    } catch (const Toval::Exception &) {
        LOG_TRACE() << "Persistence file" << m_fileName << ": failed to serialize data";
    }
    // One value that YAML cannot hold must not keep every later value out of the file.
    QMutexLocker fileLock(&m_fileMutex);
    for (auto it = values.begin(); it != values.end();) {
        try {
            (void)Toval::writeYaml(QVariant(QVariantMap{{it.key(), it.value()}}));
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
    return values;
}

void VarStore::write()
{
    QVariantMap copy;
    {
        QMutexLocker valueLock(&m_valueMutex);
        if (!m_dirty) {
            return;
        }
        copy = m_values;
        m_dirty = false;
    }
    if (!m_keeper) {
        return;
    }
    // The keeper lives on the store's thread; the caller (the data processor, after each record)
    // goes on at once.
    QMetaObject::invokeMethod(
        this, [this, values = savableValues(std::move(copy))] { m_keeper->save(values); },
        Qt::AutoConnection);
}

void VarStore::takeLateRead(const QVariantMap &saved)
{
    // The saved values are what this measurement was to go on from; what was set while they
    // were unknown was set without them (a count begun anew, say). Values of other ids stay.
    QStringList replaced;
    QVector<QPair<QString, QVariant>> changed;
    {
        QMutexLocker lock(&m_valueMutex);
        for (auto it = saved.cbegin(); it != saved.cend(); ++it) {
            const auto current = m_values.constFind(it.key());
            if (current != m_values.cend()) {
                if (current.value() == it.value()) {
                    continue;
                }
                replaced << it.key();
            }
            m_values.insert(it.key(), it.value());
            changed.append({it.key(), it.value()});
        }
        m_dirty = true;
    }
    if (!replaced.isEmpty()) {
        m_logger.log(Log::Level::Warning,
                     QStringLiteral("Values set while the saved values in %1 could not be read "
                                    "were replaced by the saved ones: %2")
                         .arg(m_fileName, replaced.join(QStringLiteral(", "))));
    }
    for (const auto &pair : changed) {
        emit valueChanged(pair.first, pair.second);
    }
    write();
}

} // namespace Spectrometer

#include "moc_varstore.cpp"
