#include "ui/phone/tools/terminal_tool.h"

#include "phone/connection_service.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTextCursor>

namespace tw {

const QString TerminalTool::emptyText = QStringLiteral("Type a command above.\nOutput from your PC shows here.");

QStringList TerminalTool::presetsFor(const QString &platform)
{
    const QString p = platform.toLower();
    if (p == QLatin1String("windows"))
        return {"ipconfig", "ipconfig /all", "systeminfo", "tasklist", "whoami", "ver", "hostname", "tree /F", "dir"};
    if (p == QLatin1String("macos"))
        return {"ifconfig", "sw_vers", "ps aux", "whoami", "uname -a", "hostname", "df -h", "uptime", "ls -la"};
    return {"ip addr", "uname -a", "ps aux", "whoami", "hostname", "df -h", "free -h", "uptime", "ls -la"};
}

TerminalTool::TerminalTool(ConnectionService &connection, std::function<void()> close, QWidget *parent)
    : ToolPanel(QStringLiteral(">_"), QStringLiteral("Terminal"), std::move(close), parent)
    , m_connection(connection)
    , m_presets(presetsFor(connection.serverPlatform()))
{
    addTitleNote(QStringLiteral("(on PC)"));
    m_clear = addHeaderButton(QStringLiteral("⌫"), QStringLiteral("Clear"), QStringLiteral("clearButton"));
    connect(m_clear, &QPushButton::clicked, this, [this] { clearOutput(); });

    m_chips = addChipStrip(this, body());

    m_pane = addOutputPane(this, body(), QStringLiteral("terminalPlaceholder"));
    m_pane.view->setObjectName(QStringLiteral("terminalOutput"));
    m_pane.view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);

    auto *inputRow = new QHBoxLayout;
    m_input = makeCommandField(this, QStringLiteral("terminalInput"), QStringLiteral("Command  (e.g. %1)").arg(m_presets.first()));
    connect(m_input, &QLineEdit::returnPressed, this, [this] { _run(m_input->text()); });
    m_runButton = makeCommandButton(this, QStringLiteral("runButton"), QStringLiteral("▶"), QStringLiteral("#2E9E6A"));
    m_runButton->setToolTip(QStringLiteral("Run"));
    connect(m_runButton, &QPushButton::clicked, this, [this] { _run(m_input->text()); });
    m_stopButton = makeCommandButton(this, QStringLiteral("stopButton"), QStringLiteral("■"), QStringLiteral("#C0392B"));
    m_stopButton->setToolTip(QStringLiteral("Stop"));
    m_stopButton->setAccessibleName(QStringLiteral("Stop"));
    connect(m_stopButton, &QPushButton::clicked, this, [this] { stop(); });
    inputRow->addWidget(m_input, 1);
    inputRow->addWidget(m_runButton);
    inputRow->addWidget(m_stopButton);
    body()->addLayout(inputRow);
    rebuildChips();
    refresh();
}

TerminalTool::~TerminalTool()
{
    *m_alive = false;
    if (m_handle)
        m_handle->cancel();
}

QSize TerminalTool::sizeHint() const { return commandToolSize(this); }

FileTransferClient &TerminalTool::client()
{
    if (!m_client)
        m_client = std::make_unique<FileTransferClient>(desktopClientOptions(m_clientOptions, m_connection));
    return *m_client;
}

QPushButton *TerminalTool::_chip(const QString &text, bool fromHistory)
{
    auto *b = new QPushButton(text);
    b->setObjectName(fromHistory ? QStringLiteral("historyChip") : QStringLiteral("presetChip"));
    b->setFocusPolicy(Qt::NoFocus);
    b->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    b->setStyleSheet(fromHistory ? chipStyle().replace(QStringLiteral("#2A2A44"), QStringLiteral("#3A4A7A"))
                                 : chipStyle());
    b->setEnabled(!m_running);
    connect(b, &QPushButton::clicked, this, [this, text] { _run(text); });
    return b;
}

void TerminalTool::rebuildChips()
{
    clearLaterRows(m_chips);
    for (const QString &p : m_presets)
        m_chips->addWidget(_chip(p, false));
    if (!m_history.isEmpty()) {
        auto *dot = new QLabel(QStringLiteral("·"));
        dot->setStyleSheet(QStringLiteral("color: #9A9AB8; font-size: 18px;"));
        m_chips->addWidget(dot);
        for (const QString &h : m_history)
            m_chips->addWidget(_chip(h, true));
    }
    m_chips->addStretch(1);
}

void TerminalTool::refresh()
{
    m_clear->setVisible(!m_output.isEmpty());
    m_pane.show(m_output, m_lastError ? *m_lastError : emptyText);
    m_input->setEnabled(!m_running);
    m_runButton->setVisible(!m_running);
    m_stopButton->setVisible(m_running);
    m_stopButton->setEnabled(m_running && !m_stopping);
    for (auto *chip : findChildren<QPushButton *>())
        if (chip->objectName().endsWith(QLatin1String("Chip")))
            chip->setEnabled(!m_running);
}

void TerminalTool::clearOutput()
{
    m_output.clear();
    refresh();
}

void TerminalTool::append(const QString &text)
{
    if (text.isEmpty())
        return;
    const bool wasEmpty = m_output.isEmpty();
    m_output += text;
    QPlainTextEdit *view = m_pane.view;
    QScrollBar *bar = view->verticalScrollBar();
    // Follow the end only while the reader is there.
    const bool atEnd = wasEmpty || bar->value() >= bar->maximum() - 4;
    if (m_output.size() > maxTranscriptChars) {
        // Whole lines go from the front, once in a while rather than per chunk.
        qsizetype cut = m_output.size() - trimmedChars;
        const qsizetype lf = m_output.indexOf(QLatin1Char('\n'), cut - 1);
        if (lf >= 0 && lf - cut < 4096)
            cut = lf + 1;
        m_output.remove(0, cut);
        view->setPlainText(m_output);
    } else if (wasEmpty) {
        view->setPlainText(m_output);
    } else {
        // Only the new piece: the transcript is not laid out again per chunk.
        QTextCursor cursor(view->document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(text);
    }
    m_pane.stack->setCurrentWidget(view);
    m_clear->setVisible(true);
    if (atEnd)
        m_pane.scrollToEnd();
}

void TerminalTool::_run(const QString &text)
{
    const QString command = text.trimmed();
    if (command.isEmpty() || m_running)
        return;
    if (QWidget *f = focusWidget())
        f->clearFocus(); // hides the phone keyboard
    m_running = true;
    m_stopping = false;
    m_endsInLineFeed = true;
    m_lastError.reset();
    if (!m_history.contains(command)) {
        m_history.prepend(command);
        while (m_history.size() > historyLimit)
            m_history.removeLast();
    }
    m_input->clear();
    rebuildChips();
    append((m_output.isEmpty() ? QString() : QStringLiteral("\n")) + QStringLiteral("> ") + command + QLatin1Char('\n'));
    refresh();
    m_pane.scrollToEnd();

    // Output is shown as it arrives; the callbacks outlive the tool only
    // until the stream sees its connection closed.
    const std::shared_ptr<bool> alive = m_alive;
    auto onOutput = [this, alive](const QString &piece) {
        if (!*alive)
            return;
        m_endsInLineFeed = piece.endsWith(QLatin1Char('\n'));
        append(piece);
    };
    auto onExit = [this, alive](int code) {
        if (!*alive)
            return;
        finish(m_stopping ? QStringLiteral("--- stopped ---\n") : QStringLiteral("--- exit %1 ---\n").arg(code));
    };
    auto onError = [this, alive](const FileTransferException &error) {
        if (!*alive)
            return;
        m_lastError = error.message();
        finish(QStringLiteral("--- error: ") + error.message() + QStringLiteral(" ---\n"));
    };
    m_handle = client().streamCommand(command, onOutput, onExit, onError);
}

void TerminalTool::stop()
{
    if (!m_running || !m_handle || m_stopping)
        return;
    m_stopping = true;
    refresh();
    m_handle->cancel(); // the exit callback follows
}

void TerminalTool::finish(const QString &line)
{
    m_handle.reset();
    m_running = false;
    m_stopping = false;
    append((m_endsInLineFeed ? QString() : QStringLiteral("\n")) + line);
    refresh();
    m_pane.scrollToEnd();
}

} // namespace tw
