#pragma once

#include "ui/phone/tools/tool_panel.h"
#include "ui/phone/tools/tool_parts.h"

#include <QStringList>
#include <memory>
#include <optional>

class QHBoxLayout;
class QLabel;
class QLineEdit;

namespace tw {

// Runs one shell command at a time on the desktop and keeps a transcript.
class TerminalTool : public ToolPanel {
    Q_OBJECT
public:
    static constexpr int historyLimit = 15;
    static const QStringList presets;
    static const QString emptyText;

    TerminalTool(ConnectionService &connection, std::function<void()> close, QWidget *parent = nullptr);
    ~TerminalTool() override;

    // Where the client connects; the connection's server address and the
    // standard ports unless set before the first command.
    void setClientOptions(FileTransferClient::Options options) { m_clientOptions = std::move(options); }

    void _run(const QString &text);
    void clearOutput();

    QString output() const { return m_output; }
    QStringList history() const { return m_history; }
    bool isRunning() const { return m_running; }
    std::optional<QString> lastError() const { return m_lastError; }
    QLineEdit *input() const { return m_input; }
    QSize sizeHint() const override;

private:
    QCoro::Task<> runTask(QString command);
    QPushButton *_chip(const QString &text, bool fromHistory);
    void rebuildChips();
    void refresh();
    FileTransferClient &client();

    ConnectionService &m_connection;
    std::optional<FileTransferClient::Options> m_clientOptions;
    std::unique_ptr<FileTransferClient> m_client;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    QString m_output;
    QStringList m_history;
    bool m_running = false;
    std::optional<QString> m_lastError;

    QPushButton *m_clear = nullptr;
    QHBoxLayout *m_chips = nullptr;
    OutputPane m_pane;
    QLineEdit *m_input = nullptr;
    QPushButton *m_runButton = nullptr;
};

} // namespace tw
