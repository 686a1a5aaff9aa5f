#include "ui/phone/tools/terminal_tool.h"


#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

namespace tw {

const QStringList TerminalTool::presets = {"ipconfig", "ipconfig /all", "systeminfo", "tasklist", "whoami",
                                           "ver",      "hostname",      "tree /F",    "dir"};
const QString TerminalTool::emptyText = QStringLiteral("Type a command above.\nOutput from your PC shows here.");

TerminalTool::TerminalTool(ConnectionService &connection, std::function<void()> close, QWidget *parent)
    : ToolPanel(QStringLiteral(">_"), QStringLiteral("Terminal"), std::move(close), parent)
    , m_connection(connection)
{
    addTitleNote(QStringLiteral("(on PC)"));
    m_clear = addHeaderButton(QStringLiteral("⌫"), QStringLiteral("Clear"), QStringLiteral("clearButton"));
    connect(m_clear, &QPushButton::clicked, this, [this] { clearOutput(); });

    m_chips = addChipStrip(this, body());

    m_pane = addOutputPane(this, body(), QStringLiteral("terminalPlaceholder"));
    m_pane.view->setObjectName(QStringLiteral("terminalOutput"));
    m_pane.view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);

    auto *inputRow = new QHBoxLayout;
    m_input = makeCommandField(this, QStringLiteral("terminalInput"), QStringLiteral("Command  (e.g. ipconfig)"));
    connect(m_input, &QLineEdit::returnPressed, this, [this] { _run(m_input->text()); });
    m_runButton = makeCommandButton(this, QStringLiteral("runButton"), QStringLiteral("▶"), QStringLiteral("#2E9E6A"));
    connect(m_runButton, &QPushButton::clicked, this, [this] { _run(m_input->text()); });
    inputRow->addWidget(m_input, 1);
    inputRow->addWidget(m_runButton);
    body()->addLayout(inputRow);
    rebuildChips();
    refresh();
}

TerminalTool::~TerminalTool() { *m_alive = false; }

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
    for (const QString &p : presets)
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
    m_runButton->setText(m_running ? QStringLiteral("…") : QStringLiteral("▶"));
    for (auto *chip : findChildren<QPushButton *>())
        if (chip->objectName().endsWith(QLatin1String("Chip")))
            chip->setEnabled(!m_running);
}

void TerminalTool::clearOutput()
{
    m_output.clear();
    refresh();
}

void TerminalTool::_run(const QString &text)
{
    const QString command = text.trimmed();
    if (command.isEmpty() || m_running)
        return;
    if (QWidget *f = focusWidget())
        f->clearFocus(); // hides the phone keyboard
    m_running = true;
    m_lastError.reset();
    if (!m_output.isEmpty())
        m_output += QLatin1Char('\n');
    m_output += QStringLiteral("> ") + command + QLatin1Char('\n');
    if (!m_history.contains(command)) {
        m_history.prepend(command);
        while (m_history.size() > historyLimit)
            m_history.removeLast();
    }
    m_input->clear();
    rebuildChips();
    refresh();
    m_pane.scrollToEnd();
    runTask(command);
}

QCoro::Task<> TerminalTool::runTask(QString command)
{
    // the tool may be closed while the command runs: its result is then dropped
    const std::shared_ptr<bool> alive = m_alive;
    const Outcome<CmdResult> result = co_await attempt(client().runCommand(command));
    if (!*alive)
        co_return;
    if (result.ok()) {
        QString out = result.value->output;
        if (!out.isEmpty() && !out.endsWith(QLatin1Char('\n')))
            out += QLatin1Char('\n');
        m_output += out + QStringLiteral("--- exit %1 ---\n").arg(result.value->exitCode);
    } else {
        m_lastError = result.failure;
        m_output += QStringLiteral("--- error: ") + result.failure + QStringLiteral(" ---\n");
    }
    m_running = false;
    refresh();
    m_pane.scrollToEnd();
}

} // namespace tw
