/*
 * A ping panel with two modes, chosen by whether the target equals the desktop address. For that
 * address the phone sends a UDP discovery probe and times the server's reply, then waits and
 * probes again. For any other target it runs "ping <target>" on the desktop through a
 * CommandStreamer and appends the output as it arrives. m_running, m_stopping and m_stopRequested
 * drive both loops. refresh() rebuilds every widget from that state and m_output after each
 * change. A shared alive flag makes stream callbacks that arrive after destruction do nothing.
 */
#include "ui/phone/tools/ping_tool.h"

#include "protocol/discovery.h"
#include "phone/connection_service.h"

#include <QElapsedTimer>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkDatagram>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>
#include <QUdpSocket>

namespace tw {

const QString PingTool::emptyText = QStringLiteral(
    "Ping the connected PC from this phone,\nor any other address from the PC itself.\nReplies stream here every second.");
const QString PingTool::badTargetText = QStringLiteral("Enter an IP address or hostname");

namespace {
// Builds a new FileTransferClient for each command, from options fetched at that moment, so later
// setClientOptions calls apply. The cancel function keeps only the stream handle.
class ClientStreamer : public CommandStreamer {
public:
    explicit ClientStreamer(std::function<FileTransferClient::Options()> options) : m_options(std::move(options)) {}
    std::function<void()> stream(const QString &command, FileTransferClient::OutputCallback onOutput,
                                 FileTransferClient::ExitCallback onExit,
                                 FileTransferClient::ErrorCallback onError) override
    {
        FileTransferClient client(m_options());
        auto handle = client.streamCommand(command, std::move(onOutput), std::move(onExit), std::move(onError));
        return [handle] { handle->cancel(); };
    }

private:
    std::function<FileTransferClient::Options()> m_options;
};

// One process-wide clock, started on first use; probe times are differences of its elapsed().
QElapsedTimer &stopwatch()
{
    static QElapsedTimer t;
    if (!t.isValid())
        t.start();
    return t;
}
} // namespace

PingTool::PingTool(ConnectionService &connection, std::function<void()> close, CommandStreamer *streamer,
                   QWidget *parent)
    : ToolPanel(QStringLiteral("⏱"), QStringLiteral("Ping"), std::move(close), parent)
    , m_connection(connection)
    , m_discoveryPort(discovery::port)
{
    // With no streamer given, the panel owns one built on m_clientOptions and the connection.
    // Otherwise the caller keeps ownership and m_streamer only points at it.
    if (!streamer) {
        m_ownStreamer =
            std::make_unique<ClientStreamer>([this] { return desktopClientOptions(m_clientOptions, m_connection); });
        streamer = m_ownStreamer.get();
    }
    m_streamer = streamer;

    m_clear = addHeaderButton(QStringLiteral("⌫"), QStringLiteral("Clear"), QStringLiteral("clearButton"));
    connect(m_clear, &QPushButton::clicked, this, [this] { clearOutput(); });

    m_chips = addChipStrip(this, body());

    auto *badgeRow = new QHBoxLayout;
    m_badge = new QLabel(this);
    m_badge->setObjectName(QStringLiteral("modeBadge"));
    m_activity = new QLabel(this);
    m_activity->setStyleSheet(QStringLiteral("color: #9A9AB8; font-size: 12px;"));
    badgeRow->addWidget(m_badge);
    badgeRow->addWidget(m_activity);
    badgeRow->addStretch(1);
    body()->addLayout(badgeRow);

    m_pane = addOutputPane(this, body(), QStringLiteral("pingPlaceholder"));

    auto *inputRow = new QHBoxLayout;
    m_target = makeCommandField(this, QStringLiteral("pingTarget"), QStringLiteral("IP address or hostname"));
    // The field is disabled while running, so Enter in practice only starts.
    connect(m_target, &QLineEdit::returnPressed, this, [this] { _toggle(); });
    connect(m_target, &QLineEdit::textChanged, this, [this] { refresh(); });
    m_toggle = makeCommandButton(this, QStringLiteral("toggleButton"), QString(), QStringLiteral("#D04A5A"));
    connect(m_toggle, &QPushButton::clicked, this, [this] { _toggle(); });
    inputRow->addWidget(m_target, 1);
    inputRow->addWidget(m_toggle);
    body()->addLayout(inputRow);

    // Both timers are single-shot. The probe timer bounds the wait for a reply, the pause timer
    // spaces the probes; their timeout links are replaced for each round.
    m_pauseTimer = new QTimer(this);
    m_pauseTimer->setSingleShot(true);
    m_probeTimer = new QTimer(this);
    m_probeTimer->setSingleShot(true);

    // Fills the field, the chips and the badge from the connection's server address.
    setDesktopAddress(connection.serverIp());
}

PingTool::~PingTool()
{
    *m_alive = false;
    if (m_cancel)
        m_cancel();
}

void PingTool::setDesktopAddress(const QString &address)
{
    m_desktop = address;
    m_target->setText(address);
    rebuildChips();
    refresh();
}

QSize PingTool::sizeHint() const { return commandToolSize(this); }

QString PingTool::_gatewayGuess(const QString &address)
{
    if (address.indexOf(QLatin1Char('.'), 1) < 0)
        return {};
    return address.left(address.lastIndexOf(QLatin1Char('.'))) + QStringLiteral(".1");
}

bool PingTool::isValidTarget(const QString &target)
{
    // the target ends up inside a shell command on the desktop
    static const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9.:-]+$"));
    // Only letters, digits, dots, colons and hyphens. A leading hyphen is refused, so "-c" fails
    // while "::1" and "example.com" pass.
    return allowed.match(target).hasMatch() && !target.startsWith(QLatin1Char('-'));
}

QStringList PingTool::_presets() const
{
    const QString desk = m_desktop.value_or(QString()).trimmed();
    QStringList p;
    if (!desk.isEmpty())
        p << desk;
    p << QStringLiteral("1.1.1.1") << QStringLiteral("8.8.8.8");
    const QString gw = _gatewayGuess(desk);
    if (!desk.isEmpty() && !gw.isEmpty() && gw != desk)
        p << gw;
    return p;
}

bool PingTool::_usesMobile() const
{
    const QString desk = m_desktop.value_or(QString()).trimmed();
    // An exact match after trimming; with no known desktop address every target runs on the PC.
    return !desk.isEmpty() && m_target->text().trimmed() == desk;
}

QString PingTool::badgeText() const { return _usesMobile() ? QStringLiteral("runs on Mobile") : QStringLiteral("runs on PC"); }

void PingTool::rebuildChips()
{
    // The "chip:" object-name prefix is what refresh uses to find these buttons again.
    clearLaterRows(m_chips);
    for (const QString &p : _presets()) {
        auto *b = new QPushButton(p);
        b->setObjectName(QStringLiteral("chip:") + p);
        b->setFocusPolicy(Qt::NoFocus);
        b->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        b->setStyleSheet(chipStyle());
        // A chip click sets the field and starts at once; _start returns early if a run is already
        // going.
        connect(b, &QPushButton::clicked, this, [this, p] {
            m_target->setText(p);
            _start();
        });
        m_chips->addWidget(b);
    }
    m_chips->addStretch(1);
}

void PingTool::refresh()
{
    // The pane shows the output, or else the last error, or else the placeholder text.
    m_clear->setVisible(!m_output.isEmpty());
    m_pane.show(m_output, m_lastError ? *m_lastError : emptyText);
    const bool mobile = _usesMobile();
    m_badge->setText((mobile ? QStringLiteral("📱 ") : QStringLiteral("🖥 ")) + badgeText());
    m_badge->setStyleSheet(QStringLiteral("color: white; font-size: 12px; border-radius: 10px; padding: 4px 10px;"
                                          " background: %1;")
                               .arg(mobile ? QStringLiteral("#2E6A4F") : QStringLiteral("#3A4A7A")));
    m_activity->setText(!m_running ? QString() : m_stopping ? QStringLiteral("stopping…") : QStringLiteral("pinging…"));
    m_target->setEnabled(!m_running);
    // "…" while stopping, a stop square while running, a play mark otherwise.
    m_toggle->setText(m_stopping ? QStringLiteral("…") : m_running ? QStringLiteral("■") : QStringLiteral("▶"));
    for (auto *chip : findChildren<QPushButton *>())
        if (chip->objectName().startsWith(QLatin1String("chip:")))
            chip->setEnabled(!m_running);
}

void PingTool::clearOutput()
{
    m_output.clear();
    refresh();
}

void PingTool::_toggle()
{
    if (m_running)
        _stop();
    else
        _start();
}

void PingTool::_start()
{
    const QString target = m_target->text().trimmed();
    // A bad target only records the error; the pane shows it just when there is no output.
    if (target.isEmpty() || !isValidTarget(target)) {
        m_lastError = badTargetText;
        refresh();
        return;
    }
    if (m_running)
        return;
    if (QWidget *f = focusWidget())
        f->clearFocus();
    m_running = true;
    m_stopping = false;
    m_stopRequested = false;
    m_lastError.reset();
    // The mode is fixed at start, so editing the desktop address mid-run does not switch loops.
    m_mobile = _usesMobile();
    m_output = QStringLiteral("ping ") + target + QStringLiteral(" > ") + badgeText() + QLatin1Char('\n');
    refresh();
    m_pane.scrollToEnd();
    if (m_mobile) {
        _mobileLoop(target);
        return;
    }
    // Each callback holds its own copy of the flag, which outlives the panel.
    const std::shared_ptr<bool> alive = m_alive;
    // "-t" is not portable (a TTL or a time-out on POSIX pings): plain ping
    // runs until cancelled on Linux and macOS and ends by itself on Windows
    m_cancel = m_streamer->stream(
        QStringLiteral("ping ") + target, [this, alive](const QString &text) {
            if (*alive)
                _append(text);
        },
        [this, alive](int code) {
            if (!*alive)
                return;
            // Cleared on exit so _stop never calls a finished stream's canceller; code -1 is shown
            // as "stopped".
            m_cancel = nullptr;
            m_running = m_stopping = false;
            _append(QStringLiteral("\n--- ")
                    + (code == -1 ? QStringLiteral("stopped") : QStringLiteral("finished (exit %1)").arg(code))
                    + QStringLiteral(" ---\n"));
        },
        [this, alive](const FileTransferException &e) {
            if (!*alive)
                return;
            m_cancel = nullptr;
            m_running = m_stopping = false;
            // The error is kept for the pane, but the output is not empty here, so it shows only
            // after Clear.
            m_lastError = e.message();
            _append(QStringLiteral("--- error: ") + e.message() + QStringLiteral(" ---\n"));
        });
}

void PingTool::_stop()
{
    // Repeat presses while a stop is pending, or when nothing runs, do nothing.
    if (m_stopping || !m_running)
        return;
    m_stopping = true;
    refresh();
    if (m_mobile) {
        m_stopRequested = true;
        // Between probes the stop ends at once. Mid-probe only the flag is set, and finishProbe
        // ends the loop after the reply or the time-out.
        if (m_pauseTimer->isActive()) { // nothing in flight: end now
            m_pauseTimer->stop();
            m_running = m_stopping = false;
            _append(QStringLiteral("\n--- stopped ---\n"));
        }
    } else if (m_cancel) {
        // Called through a copy: the exit callback can clear m_cancel during the call, which would
        // destroy the callable being run.
        auto cancel = m_cancel;
        cancel();
    }
}

void PingTool::_append(const QString &text)
{
    m_output += text;
    refresh();
    m_pane.scrollToEnd();
}

void PingTool::_mobileLoop(const QString &target) { probeOnce(target); }

void PingTool::probeOnce(const QString &target)
{
    m_probeStarted = stopwatch().elapsed();
    // Drops any earlier socket; finishProbe normally has already set it to null.
    delete m_probe;
    m_probe = new QUdpSocket(this);
    const QHostAddress address(target);
    // The target must be a literal IP address; a hostname gives a null address and nothing is
    // sent. The socket binds any IPv4 address on a free port.
    const bool sent = !address.isNull() && m_probe->bind(QHostAddress::AnyIPv4, 0)
                      && m_probe->writeDatagram(discovery::probe, address, m_discoveryPort) >= 0;
    // Removes the previous round's time-out link, so only this round's fires.
    disconnect(m_probeTimer, nullptr, this, nullptr);
    connect(m_probeTimer, &QTimer::timeout, this,
            [this, target] { finishProbe(target, QStringLiteral("Reply from ") + target + QStringLiteral(": request timed out")); });
    // Started even when sending failed, so a failure shows as a time-out after probeTimeoutMs.
    m_probeTimer->start(probeTimeoutMs);
    if (!sent)
        return; // reported as a time-out when the wait is over
    connect(m_probe, &QUdpSocket::readyRead, this, [this, target] {
        // Only a datagram starting with "TW_SERVER:" ends the wait; other datagrams are read and
        // dropped.
        while (m_probe && m_probe->hasPendingDatagrams()) {
            const QByteArray data = m_probe->receiveDatagram().data();
            if (QString::fromUtf8(data).startsWith(QLatin1String("TW_SERVER:"))) {
                // Time since the probe began: started at 5000 and answered at 5012 shows
                // "time=12ms".
                const qint64 ms = stopwatch().elapsed() - m_probeStarted;
                finishProbe(target, QStringLiteral("Reply from %1: time=%2ms").arg(target).arg(ms));
                return;
            }
        }
    });
}

void PingTool::finishProbe(const QString &target, const QString &line)
{
    m_probeTimer->stop();
    // closed and deleted later rather than deleted, since this can run inside the socket's own
    // readyRead handler.
    if (m_probe) {
        m_probe->close();
        m_probe->deleteLater();
        m_probe = nullptr;
    }
    _append(line + QLatin1Char('\n'));
    // A stop asked for mid-probe takes effect here, after this probe's line is printed.
    if (m_stopRequested) {
        m_running = m_stopping = false;
        _append(QStringLiteral("\n--- stopped ---\n"));
        return;
    }
    disconnect(m_pauseTimer, nullptr, this, nullptr);
    connect(m_pauseTimer, &QTimer::timeout, this, [this, target] { probeOnce(target); });
    // The next probe starts probePauseMs after this one ended, so a reply round takes about a
    // second plus the round trip, and a time-out round about three seconds.
    m_pauseTimer->start(probePauseMs);
}

} // namespace tw
