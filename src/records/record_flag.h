#pragma once

// A note, warning or failure attached to processed records. One flag object is shared by every
// record (and every thread) that carries it, so it cannot be changed after construction.

#include <QString>
#include <QVariantMap>

namespace Spectrometer {

class RecordFlag final
{
public:
    static constexpr int kNote = 0;
    static constexpr int kWarning = 1;
    static constexpr int kFailure = 2;

    // An empty note.
    RecordFlag();
    // The text is YAML: a plain message, or a map with "message" and "type" ("note", "warning",
    // "failure") and any further keys. Text that is not valid YAML becomes the message of a note.
    // Never throws.
    explicit RecordFlag(const QString &text);

    // The text exactly as given; it identifies the flag.
    const QString &text() const { return m_text; }
    // The human-readable message.
    const QString &message() const { return m_message; }
    // The flag's map; a flag given as plain text holds "message" only, one that is neither text
    // nor map holds nothing.
    const QVariantMap &properties() const { return m_properties; }
    // qHash of the text with seed 0.
    uint hash() const { return m_hash; }
    // kNote, kWarning or kFailure.
    int type() const { return m_type; }

private:
    QString m_text;
    QString m_message;
    QVariantMap m_properties;
    uint m_hash = 0;
    int m_type = kNote;
};

} // namespace Spectrometer
