/*
 * Builds a read-only HTML report about a loaded measurement and shows it in a window.
 * measurementInfoOf takes the values out of the setup once, measurementInfoHtml renders them as
 * preformatted text, and the window displays that string, so later changes to the setup do not
 * show. Values pass through the escaping helpers on their way into the markup.
 * remoteClientsProblem works on the same listening state but gives plain text instead of HTML.
 */
#include "gui/tessaro/measurement_info_window.h"

#include "gui/tessaro/core/setup_form_rules.h"
#include "remoteserver/remote_server.h"
#include "setup/measurement_setup.h"
#include "toval/errors.h"
#include "toval/yaml.h"
#include "version/software_version.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QKeySequence>
#include <QShortcut>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace {

QString escaped(const QString &text)
{
    // Covers '<', '>', '&' and the double quote but not the apostrophe, so it is not enough for an
    // attribute in single quotes; fileLink handles that case.
    return text.toHtmlEscaped();
}

// For an href in single quotes; empty for an empty path (no link to the working folder).
QString fileLink(const QString &path)
{
    if (path.isEmpty()) {
        return QString();
    }
    const QString url =
        QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toString(QUrl::FullyEncoded);
    // The apostrophe is replaced after the HTML escaping; the other way round, the '&' of "&#39;"
    // would itself be escaped. Without the replacement a folder such as "it's" would end the href
    // early.
    return url.toHtmlEscaped().replace(QLatin1Char('\''), QLatin1String("&#39;"));
}

QString setupYaml(const QVariantMap &setup)
{
    try {
        // Passwords are masked on the map before it is written, so they do not enter the YAML
        // text. If writing throws, the report carries the reason in place of the setup and the
        // other sections still appear.
        return QString::fromUtf8(Toval::writeYaml(maskedPasswords(setup)));
    } catch (const Toval::Exception &e) {
        return QStringLiteral("(The setup cannot be shown as YAML: %1)").arg(e.message());
    }
}

// The "Remote clients" section: where clients connect, or why they cannot.
QString remoteClientsHtml(const Spectrometer::RemoteListening &remote)
{
    QString html = QStringLiteral("<strong>Remote clients:</strong>\n");
    // The first match decides: a path being served, then a known problem, then just a name. With
    // all three empty there is no line about the local socket.
    if (!remote.localPath.isEmpty()) {
        html += QStringLiteral("    local socket: %1\n").arg(escaped(remote.localPath));
    } else if (!remote.localProblem.isEmpty()) {
        html += QStringLiteral("    <em>local socket %1 not served: %2</em>\n")
                    .arg(escaped(remote.localName), escaped(remote.localProblem));
    } else if (!remote.localName.isEmpty()) {
        html +=
            QStringLiteral("    local socket %1: not listening\n").arg(escaped(remote.localName));
    }
    // An address wins over the other TCP fields. Without one, "off" is told apart from a failure,
    // and a failure from simply not listening yet.
    if (!remote.tcpAddress.isEmpty()) {
        html += QStringLiteral("    TCP: %1\n").arg(escaped(remote.tcpAddress));
    } else if (!remote.tcpEnabled) {
        html += QStringLiteral("    TCP: off\n");
    } else if (!remote.tcpProblem.isEmpty()) {
        html += QStringLiteral("    <em>TCP not listening: %1</em> (trying again)\n")
                    .arg(escaped(remote.tcpProblem));
    } else {
        html += QStringLiteral("    TCP: not listening\n");
    }
    return html + QLatin1Char('\n');
}

} // namespace

RemoteClientsProblem remoteClientsProblem(const Spectrometer::RemoteListening &listening)
{
    RemoteClientsProblem problem;
    // The values go in unescaped, as these texts are not HTML; escape them before putting them
    // into markup.
    if (!listening.localProblem.isEmpty()) {
        problem.text = QStringLiteral("Local socket %1 not served: %2")
                           .arg(listening.localName, listening.localProblem);
        problem.details =
            QStringLiteral("Remote clients on this computer that connect to %1 do not reach this "
                           "measurement. When another program listens on it (a setup file of the "
                           "same name), they reach that one: give one of the setup files another "
                           "name.")
                .arg(listening.localName);
    }
    // TCP counts as a problem when it is enabled, has no address and gives a reason. Off, or not
    // listening without a reason, leaves the text alone.
    if (listening.tcpEnabled && listening.tcpAddress.isEmpty() && !listening.tcpProblem.isEmpty()) {
        const QString tcp = QStringLiteral("TCP not listening: %1").arg(listening.tcpProblem);
        // Both problems share one line, the local one first: "Local socket a not served: x; TCP
        // not listening: y". The details are joined the same way, with a blank.
        problem.text = problem.text.isEmpty() ? tcp : problem.text + QStringLiteral("; ") + tcp;
        const QString tcpDetails = QStringLiteral(
            "Remote clients cannot connect over TCP; the program tries again every few seconds.");
        problem.details = problem.details.isEmpty()
                              ? tcpDetails
                              : problem.details + QLatin1Char(' ') + tcpDetails;
    }
    return problem;
}

MeasurementInfo measurementInfoOf(const Spectrometer::MeasurementSetup &setup)
{
    // Starts from default values: without a remote server, info.remote stays as constructed, and
    // signatureOk is false until the setup's answer replaces it.
    MeasurementInfo info;
    info.setupFolder = setup.setupFolder();
    info.setupFile = setup.setupFileName();
    info.dataFolder = setup.dataFolder();
    info.setup = setup.setup();
    info.packagePath = setup.instrumentPackagePath();
    info.signature = setup.signatureHeader();
    info.signatureReport = setup.signatureReport();
    info.signatureOk = setup.signatureOk();
    info.inverters = setup.invertersPath();
    info.spectrumInfos = setup.spectrumInfos();
    // Read while the setup holds the server, which goes only when the setup stops.
    if (const Spectrometer::RemoteServer *server = setup.remoteServer()) {
        info.remote = server->listening();
    }
    return info;
}

QString measurementInfoHtml(const MeasurementInfo &info, const QString &userScript,
                            bool customScriptActive)
{
    QString html;
    html.reserve(4000);
    html += QStringLiteral(
        "<style>* { font-family: monospace; font-size: 9pt; line-spacing: 1.4 } a { "
        "text-decoration: none; } a:hover { text-decoration: underline; } em { font-style: "
        "normal; color: red; } </style><pre>");
    // Both values go to one arg() call, which replaces the markers in a single pass. With chained
    // calls, an encoded blank "%20" in the link would be taken for a marker by the next call. The
    // same holds for the other links below.
    html += QStringLiteral("<strong>Measurement directory:</strong> <a href='%1'>%2</a>\n\n")
                .arg(fileLink(info.setupFolder), escaped(info.setupFolder));
    html += QStringLiteral("<strong>Measurement setup file:</strong> <a href='%1'>%2</a>\n\n")
                .arg(fileLink(info.setupFile), escaped(QFileInfo(info.setupFile).fileName()));
    html += QStringLiteral("<strong>Measurement data directory:</strong> <a href='%1'>%2</a>\n\n")
                .arg(fileLink(info.dataFolder), escaped(QFileInfo(info.dataFolder).fileName()));
    html += remoteClientsHtml(info.remote);
    QString yaml = escaped(setupYaml(info.setup));
    // Indents the lines after the first; the first gets its four blanks where the text is
    // inserted. The text sits inside <pre>, so these blanks are what the reader sees.
    yaml.replace(QLatin1Char('\n'), QLatin1String("\n    "));
    html += QStringLiteral("<strong>Measurement setup:</strong> \n%1\n\n")
                .arg(QStringLiteral("    ") + yaml);
    html +=
        QStringLiteral("<strong>Instrument package:</strong> %1\n").arg(escaped(info.packagePath));
    if (!info.signature.isEmpty()) {
        html += QStringLiteral("    <strong>Signature:</strong> %1\n").arg(escaped(info.signature));
    }
    // Does not depend on the signature text, so the warning also appears when no signature line is
    // shown.
    if (!info.signatureOk) {
        html += QStringLiteral("    <em>Files may have been modified!</em>\n");
    }
    // Splitting an empty report still gives one empty part, so the section then has one line of
    // blanks.
    for (const QString &line : info.signatureReport.split(QLatin1Char('\n'))) {
        html += QStringLiteral("    ") + escaped(line) + QLatin1Char('\n');
    }
    const QString scriptLink = fileLink(userScript);
    const QString scriptName = escaped(QFileInfo(userScript).fileName());
    if (customScriptActive) {
        html += QStringLiteral("    <strong>Custom script:</strong> <a href='%1'>%2</a> "
                               "<strong><em>active</em></strong>\n")
                    .arg(scriptLink, scriptName);
    } else {
        html += QStringLiteral("    <strong>Custom script:</strong> <a href='%1'>%2</a> not "
                               "present\n")
                    .arg(scriptLink, scriptName);
    }
    html += QLatin1Char('\n');
    html += QStringLiteral("<strong>Tessaro:</strong>\n    version: %1\n    revision: %2\n    "
                           "build time: %3\n")
                .arg(escaped(Spectrometer::softwareVersion()),
                     escaped(Spectrometer::softwareRevision()),
                     escaped(Spectrometer::softwareBuildTime()));
    html += QLatin1Char('\n');
    html += QStringLiteral("<strong>Inverters:</strong> %1\n").arg(escaped(info.inverters));
    for (const SpectMath::SpectrumInfoPointer &kind : info.spectrumInfos) {
        // The list may hold null pointers; they are passed over, as the lines below use the
        // pointer directly.
        if (!kind) {
            continue;
        }
        html += QStringLiteral("    <strong>%1</strong>\n").arg(escaped(kind->label()));
        if (!kind->comment.isEmpty()) {
            html += QStringLiteral("         inverter comment: %1\n").arg(escaped(kind->comment));
        }
        html += QStringLiteral("         inverter hash: %1\n").arg(escaped(kind->hash.left(8)));
        html += QStringLiteral("         scale: %1 (%2)\n")
                    .arg(SpectMath::distributionScaleName(kind->x_scale),
                         escaped(kind->unitOf(kind->x_scale).toString()));
        const std::vector<double> &points = kind->xPoints();
        html += QStringLiteral("         points: (%1)").arg(points.size());
        for (std::size_t i = 0; i < points.size(); ++i) {
            // Starts a new indented row before points 0, 5, 10 and so on, so 12 points give rows
            // of 5, 5 and 2. An empty list prints just its count.
            if (i % 5 == 0) {
                html += QLatin1Char('\n') + QString(17, QLatin1Char(' '));
            }
            // Six significant digits padded to eight characters: 1.5 gets five blanks and then the
            // separator. Longer numbers such as 1.23457e-09 are not cut; they only push their row
            // out of line.
            html += QString::number(points[i], 'g', 6).leftJustified(8) + QLatin1Char(' ');
        }
        html += QLatin1Char('\n');
    }
    html += QStringLiteral("</pre>");
    return html;
}

MeasurementInfoWindow::MeasurementInfoWindow(
    const std::shared_ptr<Spectrometer::MeasurementSetup> &setup, const QString &userScript,
    bool customScriptActive, QWidget *parent)
    : MeasurementInfoWindow(setup ? measurementInfoOf(*setup) : MeasurementInfo(), userScript,
                            customScriptActive, parent)
{
}

MeasurementInfoWindow::MeasurementInfoWindow(const MeasurementInfo &info, const QString &userScript,
                                             bool customScriptActive, QWidget *parent)
    : QWidget(parent, Qt::Dialog)
{
    // The window deletes itself when closed. Create it with new, and do not use a plain pointer to
    // it after close.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("Tessaro measurement information"));
    m_browser = new QTextBrowser(this);
    // With links open, the browser would load a clicked folder or file into itself and lose the
    // report. Switched off, it still emits anchorClicked, which passes the link on to the desktop.
    m_browser->setOpenLinks(false);
    connect(m_browser, &QTextBrowser::anchorClicked, this, &MeasurementInfoWindow::anchorClicked);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_browser);
    m_browser->setHtml(measurementInfoHtml(info, userScript, customScriptActive));
    // A report window closes on Esc as a dialog does.
    auto *escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    connect(escape, &QShortcut::activated, this, &QWidget::close);
}

QSize MeasurementInfoWindow::sizeHint() const
{
    return QSize(800, 600);
}

QString MeasurementInfoWindow::html() const
{
    // This is the browser's own rendering of its document, so it differs in markup from the string
    // measurementInfoHtml returned.
    return m_browser->toHtml();
}

void MeasurementInfoWindow::anchorClicked(QUrl link)
{
    QDesktopServices::openUrl(link);
}

#include "moc_measurement_info_window.cpp"
