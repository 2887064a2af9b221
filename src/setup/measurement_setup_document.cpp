/*
 * Overlays the instrument's live configuration on the stored document m_setup when reading, so a
 * caller sees what the instrument has now rather than what was loaded. Applying an edited document
 * runs the steps that can refuse first, the folder lock and then the instrument, and only then
 * replaces m_setup and the file output's settings. The older form is converted inside m_setup
 * itself, so later reads see the new form too.
 */
#include "setup/measurement_setup.h"

// MeasurementSetup's setup document: the document as it is now, an edited one applied while
// measuring, and the older form's rewriting.

#include "toval/errors.h"

#include <QFileInfo>

namespace Spectrometer {

namespace {

QVariantMap mapOrEmpty(const QVariant &value)
{
    return value.userType() == QMetaType::QVariantMap ? value.toMap() : QVariantMap();
}

} // namespace

QVariantMap MeasurementSetup::setup() const
{
    QVariantMap document = m_setup.values();
    if (m_instrument) {
        document.insert(QStringLiteral("measurement"), m_instrument->configuration());
    }
    return document;
}

void MeasurementSetup::applySetup(const QVariantMap &setup)
{
    const QVariantMap current = this->setup();
    const QVariant output = setup.value(QStringLiteral("output"));
    // Without a file output this is false, which also guards the dereference further down.
    const bool outputChanged = output != current.value(QStringLiteral("output")) && m_fileOutput;
    // A running measurement moves to a new data folder only when it can have it.
    Toval::InstanceLock folderLock;
    if (outputChanged && m_state == Running) {
        const QString folder = dataFolderOf(mapOrEmpty(output));
        const QString canonical = QFileInfo(folder).canonicalFilePath();
        // canonicalFilePath() is empty for a folder that does not exist yet, so such a folder
        // counts as a new one. Another spelling of the present folder compares equal and takes no
        // second lock.
        if (canonical.isEmpty() || canonical != QFileInfo(m_dataFolder).canonicalFilePath()) {
            m_folderGuard.lock(folderLock, folder);
        }
    }
    if (m_state == Running && m_instrument) {
        m_instrument->setConfiguration(mapOrEmpty(setup.value(QStringLiteral("measurement"))),
                                       false, QVariantMap());
    }
    m_setup = NodeMap(setup, true, m_setup.identity());
    if (outputChanged) {
        // fileOutputSettings() also sets m_dataFolder, so moveTo() below gets the new folder;
        // swapping the two would pass the old one.
        m_fileOutput->setSettings(fileOutputSettings(mapOrEmpty(output)));
        if (folderLock.isHeld()) {
            m_folderGuard.moveTo(m_dataFolder, folderLock);
        }
    }
}

QVariantMap MeasurementSetup::measurementConfiguration()
{
    const QString measurementKey = QStringLiteral("measurement");
    QVariantMap document = m_setup.values();
    if (!document.contains(measurementKey)) {
        // The older form keeps the instrument's settings at the top level.
        QVariantMap measurement;
        // For example, a top-level serial_port "COM3" and a program list become "measurement" with
        // serial_port "COM3" and the list under "sequence".
        const QString ports[] = {QStringLiteral("serial_port"), QStringLiteral("serial_port_win"),
                                 QStringLiteral("serial_port_linux")};
        for (const QString &key : ports) {
            QString port;
            if (m_setup.read(key, port)) {
                measurement.insert(key, port);
            }
            document.remove(key);
        }
        QVariantList program;
        if (m_setup.read(QStringLiteral("program"), program)) {
            measurement.insert(QStringLiteral("sequence"), program);
        } else {
            // Only logged: the conversion goes on and "measurement" then has no "sequence".
            m_logger.log(Log::Level::Error, QStringLiteral("No measurement sequence specified"));
        }
        document.remove(QStringLiteral("program"));
        document.insert(measurementKey, measurement);
        m_setup = NodeMap(document, true, m_setup.identity());
    }
    return mapOrEmpty(document.value(measurementKey));
}

} // namespace Spectrometer
