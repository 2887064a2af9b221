/*
 * Parses a flag's YAML text once, at construction, into message, properties and type. The
 * initialisers already describe a note whose message is the whole text, so any early exit leaves a
 * complete flag.
 */
#include "records/record_flag.h"

#include "toval/errors.h"
#include "toval/yaml.h"

#include <QHash>
#include <QMetaType>

namespace Spectrometer {

RecordFlag::RecordFlag() : m_hash(qHash(QString(), 0)) {}

RecordFlag::RecordFlag(const QString &text) : m_text(text), m_message(text), m_hash(qHash(text, 0))
{
    QVariant value;
    try {
        const QVariantList documents = Toval::readYaml(text.toUtf8(), QString());
        // Only the first document counts. Without one the value stays invalid, and like a list
        // such as "[a, b]" it matches neither branch below.
        if (!documents.isEmpty()) {
            value = documents.first();
        }
    } catch (const Toval::YamlError &) {
        // Not YAML: the whole text stays the message of a note.
        return;
    }

    if (value.userType() == QMetaType::QString) {
        m_message = value.toString();
        m_properties.insert(QStringLiteral("message"), m_message);
    } else if (value.userType() == QMetaType::QVariantMap) {
        m_properties = value.toMap();
        // A map without "message" replaces the whole text with an empty message.
        m_message = m_properties.value(QStringLiteral("message")).toString();
        const QString typeText = m_properties.value(QStringLiteral("type")).toString();
        if (typeText == QLatin1String("warning")) {
            m_type = kWarning;
        } else if (typeText == QLatin1String("failure")) {
            m_type = kFailure;
        }
    }
}

} // namespace Spectrometer
