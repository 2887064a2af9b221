#pragma once

// The text of an Orvo state file, in Qt's INI format as QSettings reads and writes it, parsed from
// bytes already read: the state file is read once, through the opener of outside files, and
// written whole through the atomic writer. A file QSettings wrote reads the same here, and a file
// written here reads the same in QSettings, byte for byte what QSettings itself would write.

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace Spectrometer {

class OrvoDaqStateFile final
{
public:
    // The settings of an INI text. Lines that are no setting (no "=", a section header without
    // "]") are passed over and counted, as QSettings passes over them; a later write drops them,
    // as QSettings does.
    static OrvoDaqStateFile parse(const QByteArray &bytes);

    // Lines passed over while parsing.
    [[nodiscard]] int damagedLines() const { return m_damagedLines; }
    // The keys as QSettings names them: "section/name", a key of [General] without a section.
    [[nodiscard]] QStringList keys() const { return m_values.keys(); }
    // The number under key as QSettings' value(key).toDouble(&ok) gives it (texts only: a list
    // or a stored variant is no number); none when the key is missing or holds no number.
    [[nodiscard]] std::optional<double> number(const QString &key) const;
    // The text under key as QSettings reads it (a list joined by ", "); none when missing.
    [[nodiscard]] std::optional<QString> text(const QString &key) const;

    // Stores value under key as QSettings' setValue(key, double) does.
    void setNumber(const QString &key, double value);

    // The whole file as QSettings writes it.
    [[nodiscard]] QByteArray toBytes() const;

    // QSettings' form of a key: no leading, trailing or doubled "/".
    [[nodiscard]] static QString normalizedKey(const QString &key);

private:
    struct Value
    {
        bool isList = false;
        QString text;     // the unescaped value, when no list
        QStringList list; // when a list
    };

    QMap<QString, Value> m_values;
    // A file that starts with a UTF-8 byte-order mark holds its values in UTF-8; otherwise every
    // byte is one Latin-1 character, as QSettings reads it.
    bool m_utf8 = false;
    int m_damagedLines = 0;
};

} // namespace Spectrometer
