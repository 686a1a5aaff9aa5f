#include "ui/phone/tools/terminal_tool.h"

#include "phone/connection_service.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTimer>

namespace tw {

const QStringList TerminalTool::presets = {"ipconfig", "ipconfig /all", "systeminfo", "tasklist", "whoami",
                                           "ver",      "hostname",      "tree /F",    "dir"};
const QString TerminalTool::emptyText = QStringLiteral("Type a command above.\nOutput from your PC shows here.");

TerminalTool::TerminalTool(ConnectionService &connection, std::function<void()> close, QWidget *parent)
    : ToolPanel(QStringLiteral(">_"), QStringLiteral("Terminal"), std::move(close), parent)
    , m_connection(connection)
{
    const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    addTitleNote(QStringLiteral("(on PC)"));
    m_clear = addHeaderButton(QStringLiteral("⌫"), QStringLiteral("Clear"), QStringLiteral("clearButton"));
    connect(m_clear, &QPushButton::clicked, this, [this] { clearOutput(); });

    auto *chipScroll = new QScrollArea(this);
    chipScroll->setFrameShape(QFrame::NoFrame);
    chipScroll->setWidgetResizable(true);
    chipScroll->setFixedHeight(42);
    chipScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    chipScroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"
                                             "QScrollBar:horizontal { height: 0px; }"));
    auto *strip = new QWidget;
    m_chips = new QHBoxLayout(strip);
    m_chips->setContentsMargins(0, 0, 0, 0);
    m_chips->setSpacing(6);
    chipScroll->setWidget(strip);
    body()->addWidget(chipScroll);

    m_outputStack = new QStackedLayout;
    m_placeholder = new QLabel(this);
    m_placeholder->setObjectName(QStringLiteral("terminalPlaceholder"));
    m_placeholder->setAlignment(Qt::AlignCenter);
    m_placeholder->setWordWrap(true);
    m_placeholder->setStyleSheet(QStringLiteral("color: #8A8AA8; font-size: 13px;"));
    m_outputView = new QPlainTextEdit(this);
    m_outputView->setObjectName(QStringLiteral("terminalOutput"));
    m_outputView->setReadOnly(true);
    m_outputView->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_outputView->setFont(mono);
    m_outputView->setStyleSheet(QStringLiteral("QPlainTextEdit { background: #0E0E18; color: #D8F5D8;"
                                               " border: none; border-radius: 10px; padding: 6px; }"));
    m_outputStack->addWidget(m_placeholder);
    m_outputStack->addWidget(m_outputView);
    body()->addLayout(m_outputStack, 1);

    auto *inputRow = new QHBoxLayout;
    m_input = new QLineEdit(this);
    m_input->setObjectName(QStringLiteral("terminalInput"));
    m_input->setPlaceholderText(QStringLiteral("Command  (e.g. ipconfig)"));
    m_input->setFont(mono);
    m_input->setStyleSheet(QStringLiteral("QLineEdit { background: #11111F; color: white; border: 1px solid #34345A;"
                                          " border-radius: 10px; padding: 8px; }"));
    connect(m_input, &QLineEdit::returnPressed, this, [this] { _run(m_input->text()); });
    m_runButton = new QPushButton(QStringLiteral("▶"), this);
    m_runButton->setObjectName(QStringLiteral("runButton"));
    m_runButton->setFixedSize(40, 40);
    m_runButton->setFocusPolicy(Qt::NoFocus);
    m_runButton->setStyleSheet(QStringLiteral("QPushButton { background: #2E9E6A; color: white; border: none;"
                                              " border-radius: 10px; font-size: 16px; }"));
    connect(m_runButton, &QPushButton::clicked, this, [this] { _run(m_input->text()); });
    inputRow->addWidget(m_input, 1);
    inputRow->addWidget(m_runButton);
    body()->addLayout(inputRow);
    rebuildChips();
    refresh();
}

TerminalTool::~TerminalTool() { *m_alive = false; }

QSize TerminalTool::sizeHint() const
{
    // 80% of the room above the keyboard, at least 220
    const int room = parentWidget() ? parentWidget()->height() : 915;
    return {412, std::min(room, std::max(220, int(room * 0.8)))};
}

FileTransferClient &TerminalTool::client()
{
    if (!m_client) {
        FileTransferClient::Options o;
        if (m_clientOptions)
            o = *m_clientOptions;
        else
            o.host = m_connection.serverIp();
        m_client = std::make_unique<FileTransferClient>(o);
    }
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
    // later: the tap that rebuilds may come from one of these widgets
    while (QLayoutItem *item = m_chips->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            w->hide();
            QObjectList named = w->findChildren<QObject *>();
            named << w;
            for (QObject *o : named)
                o->setObjectName(QString());
            w->deleteLater();
        }
        delete item;
    }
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
    if (m_outputView->toPlainText() != m_output)
        m_outputView->setPlainText(m_output);
    m_placeholder->setText(m_lastError ? *m_lastError : emptyText);
    m_outputStack->setCurrentWidget(m_output.isEmpty() ? static_cast<QWidget *>(m_placeholder) : m_outputView);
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
    _scrollToEnd();
    runTask(command);
}

QCoro::Task<> TerminalTool::runTask(QString command)
{
    // the tool may be closed while the command runs: its result is then dropped
    const std::shared_ptr<bool> alive = m_alive;
    std::optional<CmdResult> result;
    QString failure;
    try {
        result = co_await client().runCommand(command);
    } catch (const FileTransferException &e) {
        failure = e.message();
    } catch (const std::exception &e) {
        failure = QString::fromLocal8Bit(e.what());
    }
    if (!*alive)
        co_return;
    if (result) {
        QString out = result->output;
        if (!out.isEmpty() && !out.endsWith(QLatin1Char('\n')))
            out += QLatin1Char('\n');
        m_output += out + QStringLiteral("--- exit %1 ---\n").arg(result->exitCode);
    } else {
        m_lastError = failure;
        m_output += QStringLiteral("--- error: ") + failure + QStringLiteral(" ---\n");
    }
    m_running = false;
    refresh();
    _scrollToEnd();
}

void TerminalTool::_scrollToEnd()
{
    QTimer::singleShot(0, this, [this] {
        if (m_outputView->isVisible())
            m_outputView->verticalScrollBar()->setValue(m_outputView->verticalScrollBar()->maximum());
    });
}

} // namespace tw
