#include "desktop/files/file_request_handlers.h"

#include "core/log.h"
#include "desktop/files/file_server_context.h"
#include "desktop/files/shell_process.h"
#include "protocol/transfer.h"

#include <QRandomGenerator>

namespace tw {

namespace {

const QString tag = QStringLiteral("[TW-FILES] ");

QByteArray randomToken()
{
    QByteArray token(transfer::tokenLength, Qt::Uninitialized);
    for (char &c : token)
        c = char(32 + QRandomGenerator::system()->bounded(95));
    return token;
}

} // namespace

CommandHandler::~CommandHandler()
{
    if (m_counted)
        --channel().context().commands;
}

void CommandHandler::start(const transfer::FileRequest &request, QByteArray)
{
    const QString trimmed = request.path.trimmed();
    if (trimmed.isEmpty()) {
        channel().replyLine(QStringLiteral("ERR:Empty command"));
        return;
    }
    m_token = randomToken();
    channel().send(transfer::startLine(m_token));

    FileServerContext &context = channel().context();
    QString error;
    if (context.commands >= context.maxCommands) {
        error = QStringLiteral("too many commands running (%1), refusing one from %2")
                    .arg(context.maxCommands)
                    .arg(channel().peer());
    } else {
        m_shell = std::make_unique<ShellProcess>(context.clock);
        if (m_shell->start(trimmed, &error)) {
            ++context.commands;
            m_counted = true;
            ShellProcess *shell = m_shell.get();
            QObject::connect(shell, &ShellProcess::readyRead, shell, [this] { pump(); });
            QObject::connect(shell, &ShellProcess::startFailed, shell,
                             [](const QString &e) { twLog(tag, QStringLiteral("cmd error: ") + e); });
            QObject::connect(shell, &ShellProcess::exited, shell, [this](int code) { onExited(code); });
            QObject::connect(shell, &ShellProcess::finished, shell, [this] { onFinished(); });
            return;
        }
        m_shell.reset();
    }
    twLog(tag, QStringLiteral("cmd error: ") + error);
    channel().send(transfer::trailer(m_token, -1));
    channel().endReply();
}

void CommandHandler::writable()
{
    if (m_shell && !m_shell->outputEnded())
        pump();
}

void CommandHandler::pump()
{
    if (!m_shell || m_connectionOver || m_shell->outputEnded())
        return;
    char chunk[64 * 1024];
    while (channel().hasRoom()) {
        const qint64 n = m_shell->read(chunk, sizeof chunk);
        if (n <= 0)
            break;
        channel().send(QByteArrayView(chunk, n));
    }
    // Above the mark the shell's pipe fills up and the command waits for us.
    if (!m_shell->outputEnded())
        m_shell->setReadEnabled(channel().hasRoom());
}

void CommandHandler::onExited(int code)
{
    if (m_connectionOver)
        return;
    channel().send(transfer::trailer(m_token, code));
    channel().endReply();
}

void CommandHandler::onFinished()
{
    if (m_counted) {
        --channel().context().commands;
        m_counted = false;
    }
    if (m_connectionOver)
        channel().handlerDone();
}

bool CommandHandler::ended()
{
    m_connectionOver = true;
    if (m_shell && !m_shell->isFinished()) {
        // Also after the shell has exited, whatever it left running is
        // ended; the connection waits until nothing of the command is left.
        m_shell->terminateGroup();
        return false;
    }
    return true;
}

} // namespace tw
