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
    // The transcript keeps at most this many characters; past it the oldest
    // lines go, down to trimmedChars, so a command that never stops
    // printing cannot fill the phone's memory.
    static constexpr qsizetype maxTranscriptChars = 200000;
    static constexpr qsizetype trimmedChars = 150000;
    static const QString emptyText;

    // The chips for a desktop that reported this platform in discovery:
    // Windows commands for "windows", POSIX ones for the rest (the desktop
    // runs them through /bin/sh).
    static QStringList presetsFor(const QString &platform);

    TerminalTool(ConnectionService &connection, std::function<void()> close, QWidget *parent = nullptr);
    // Ends a running command: the desktop stops it when its connection closes.
    ~TerminalTool() override;

    // Where the client connects; the connection's server address and the
    // standard ports unless set before the first command.
    void setClientOptions(FileTransferClient::Options options) { m_clientOptions = std::move(options); }

    void _run(const QString &text);
    // Stops the running command; its transcript ends with "--- stopped ---".
    void stop();
    void clearOutput();

    QString output() const { return m_output; }
    QStringList presets() const { return m_presets; }
    QStringList history() const { return m_history; }
    bool isRunning() const { return m_running; }
    std::optional<QString> lastError() const { return m_lastError; }
    QLineEdit *input() const { return m_input; }
    QSize sizeHint() const override;

private:
    QPushButton *_chip(const QString &text, bool fromHistory);
    void rebuildChips();
    void refresh();
    // Adds text at the end of the transcript and of the view, trimming both
    // when the transcript passes its limit.
    void append(const QString &text);
    void finish(const QString &line);
    FileTransferClient &client();

    ConnectionService &m_connection;
    std::optional<FileTransferClient::Options> m_clientOptions;
    std::unique_ptr<FileTransferClient> m_client;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    std::shared_ptr<StreamCommandHandle> m_handle;
    QStringList m_presets;

    QString m_output;
    bool m_endsInLineFeed = true; // of the running command's output so far
    QStringList m_history;
    bool m_running = false;
    bool m_stopping = false;
    std::optional<QString> m_lastError;

    QPushButton *m_clear = nullptr;
    QHBoxLayout *m_chips = nullptr;
    OutputPane m_pane;
    QLineEdit *m_input = nullptr;
    QPushButton *m_runButton = nullptr;
    QPushButton *m_stopButton = nullptr;
};

} // namespace tw
