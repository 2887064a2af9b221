#pragma once

// A snapshot report of what a loaded measurement is made of: its folders and files as links, the
// setup as YAML (passwords masked), the instrument package with its signature check, the user
// script, the program build, where remote clients connect and every spectrum kind of the loaded
// inverters.

#include "remoteserver/server_listeners.h"
#include "spectra/spectrum_info.h"

#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <QVector>
#include <QWidget>

#include <memory>

class QTextBrowser;

namespace Spectrometer {
class MeasurementSetup;
}

// What the report shows of a setup, taken when the window is built.
struct MeasurementInfo
{
    QString setupFolder;
    QString setupFile;
    QString dataFolder;
    QVariantMap setup;
    QString packagePath;
    QString signature;
    QString signatureReport;
    bool signatureOk = false;
    QString inverters;
    QVector<SpectMath::SpectrumInfoPointer> spectrumInfos;
    Spectrometer::RemoteListening remote;
};

// Why remote clients are not served as the setup says, for the status bar: a short text and the
// details for its tool tip; both empty while the server listens where it should.
struct RemoteClientsProblem
{
    QString text;
    QString details;
};
RemoteClientsProblem remoteClientsProblem(const Spectrometer::RemoteListening &listening);

MeasurementInfo measurementInfoOf(const Spectrometer::MeasurementSetup &setup);

// The report as HTML; every value escaped, links to absolute local paths.
QString measurementInfoHtml(const MeasurementInfo &info, const QString &userScript,
                            bool customScriptActive);

class MeasurementInfoWindow final : public QWidget
{
    Q_OBJECT

public:
    MeasurementInfoWindow(const std::shared_ptr<Spectrometer::MeasurementSetup> &setup,
                          const QString &userScript, bool customScriptActive,
                          QWidget *parent = nullptr);
    MeasurementInfoWindow(const MeasurementInfo &info, const QString &userScript,
                          bool customScriptActive, QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QString html() const;

public slots:
    void anchorClicked(QUrl link);

private:
    // Owned by this window through its layout.
    QTextBrowser *m_browser = nullptr;
};
