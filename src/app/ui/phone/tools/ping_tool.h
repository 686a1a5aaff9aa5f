#pragma once

#include "ui/phone/tools/tool_panel.h"
#include "ui/phone/tools/tool_parts.h"

#include <QStringList>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QHBoxLayout;
class QTimer;
class QUdpSocket;

namespace tw {

// Runs a command on the desktop, streaming its output; the returned function
// cancels it (the exit callback then gets -1).
class CommandStreamer {
public:
    virtual ~CommandStreamer() = default;
    virtual std::function<void()> stream(const QString &command, FileTransferClient::OutputCallback onOutput,
                                         FileTransferClient::ExitCallback onExit,
                                         FileTransferClient::ErrorCallback onError) = 0;
};

// Reachability and answer time, once a second: probed from the phone when
// the target is the connected desktop, else by the desktop's ping program.
class PingTool : public ToolPanel {
    Q_OBJECT
public:
    static const QString emptyText;
    static const QString badTargetText;
    static constexpr int probeTimeoutMs = 2000;
    static constexpr int probePauseMs = 1000;

    // streamer: the desktop's command stream through the file client when null.
    PingTool(ConnectionService &connection, std::function<void()> close, CommandStreamer *streamer = nullptr,
             QWidget *parent = nullptr);
    ~PingTool() override;

    void setDesktopAddress(const QString &address); // the connection's serverIp unless set
    void setDiscoveryPort(quint16 port) { m_discoveryPort = port; }
    void setClientOptions(FileTransferClient::Options options) { m_clientOptions = std::move(options); }

    static QString _gatewayGuess(const QString &address);
    static bool isValidTarget(const QString &target);
    QStringList _presets() const;
    bool _usesMobile() const;

    void _toggle();
    void _start();
    void _stop();
    void _append(const QString &text);
    void clearOutput();

    QLineEdit *target() const { return m_target; }
    QString output() const { return m_output; }
    bool isRunning() const { return m_running; }
    bool isStopping() const { return m_stopping; }
    std::optional<QString> lastError() const { return m_lastError; }
    QString badgeText() const;
    QSize sizeHint() const override;

private:
    void _mobileLoop(const QString &target);
    void probeOnce(const QString &target);
    void finishProbe(const QString &target, const QString &line);
    void rebuildChips();
    void refresh();

    ConnectionService &m_connection;
    std::unique_ptr<CommandStreamer> m_ownStreamer;
    CommandStreamer *m_streamer;
    std::optional<FileTransferClient::Options> m_clientOptions;
    std::optional<QString> m_desktop;
    quint16 m_discoveryPort;

    bool m_running = false;
    bool m_stopping = false;
    bool m_stopRequested = false;
    bool m_mobile = false;
    QString m_output;
    std::optional<QString> m_lastError;
    std::function<void()> m_cancel;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    QUdpSocket *m_probe = nullptr;
    QTimer *m_probeTimer = nullptr;
    QTimer *m_pauseTimer = nullptr;
    qint64 m_probeStarted = 0;

    QPushButton *m_clear = nullptr;
    QHBoxLayout *m_chips = nullptr;
    QLabel *m_badge = nullptr;
    QLabel *m_activity = nullptr;
    OutputPane m_pane;
    QLineEdit *m_target = nullptr;
    QPushButton *m_toggle = nullptr;
};

} // namespace tw
