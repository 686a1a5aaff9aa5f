#include "phone/files/file_transfer_client.h"

#include "core/clock.h"
#include "core/utf8.h"
#include "phone/files/client_channels.h"
#include "protocol/file_listing.h"
#include "protocol/transfer_stream.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

namespace tw {

using Kind = FileTransferException::Kind;

FileTransferException::FileTransferException(QString message, Kind kind)
    : m_message(std::move(message)), m_kind(kind), m_utf8(m_message.toUtf8())
{
}

void StreamCommandHandle::cancel()
{
    if (m_cancelled)
        return;
    m_cancelled = true;
    if (m_channels)
        m_channels->close();
}

namespace {

QByteArray encodedLine(const QString &text)
{
    return TWTransfer::encodeName(text).toLatin1() + '\n';
}

QByteArray wordLine(const char *word)
{
    return QByteArray(word) + '\n';
}

QCoro::Task<std::unique_ptr<ClientChannels>> connectTo(QString host, quint16 port, Clock *clock)
{
    auto channels = std::make_unique<ClientChannels>(clock);
    co_await channels->open(host, port, FileTransferClient::connectTimeoutMs);
    co_return channels;
}

// What follows a reply's prefix (one of the protocol's words).
template<std::size_t N>
QString afterPrefix(const QString &line, const char (&prefix)[N])
{
    return line.mid(qsizetype(N - 1));
}

// The first reply line: an "ERR:" line is thrown, the end of the stream is
// "No response from PC".
QCoro::Task<QString> readFirstLine(ClientChannels &channels)
{
    const auto line = co_await channels.readLine(FileTransferClient::replyTimeoutMs);
    if (!line)
        throw FileTransferException(QStringLiteral("No response from PC"));
    if (line->startsWith(QLatin1String(transfer::errPrefix)))
        throw FileTransferException(afterPrefix(*line, transfer::errPrefix));
    co_return *line;
}

QCoro::Task<> expectOk(ClientChannels &channels)
{
    co_await readFirstLine(channels);
}

// The token of a command's start line.
QCoro::Task<QByteArray> readStartLine(ClientChannels &channels)
{
    const QString line = co_await readFirstLine(channels);
    auto token = transfer::parseStartLine(line);
    if (!token)
        throw FileTransferException(QStringLiteral("Unexpected response: ") + line);
    co_return *token;
}

QCoro::Task<int> readExitLine(ClientChannels &channels, int timeoutMs)
{
    const auto line = co_await channels.readLine(timeoutMs);
    if (!line)
        throw FileTransferException(QStringLiteral("Connection closed"));
    const auto code = transfer::parseExitLine(*line);
    if (!code)
        throw FileTransferException(QStringLiteral("Unexpected response: ") + *line);
    co_return *code;
}

QCoro::Task<QString> readOutputToMarker(ClientChannels &channels, QByteArray token)
{
    transfer::MarkerScanner scanner(transfer::endMarker(token));
    QByteArray output;
    for (;;) {
        QByteArray input;
        if (channels.hasBuffered()) {
            input = channels.takeBuffered();
        } else {
            auto chunk = co_await channels.nextChunk(FileTransferClient::chunkTimeoutMs);
            if (!chunk) {
                output.append(scanner.takeCarry());
                co_return decodeUtf8(output);
            }
            input = std::move(*chunk);
        }
        if (input.isEmpty())
            continue;
        auto step = scanner.feed(std::move(input));
        output.append(step.output);
        if (step.found) {
            channels.pushBuffered(step.rest);
            co_return decodeUtf8(output);
        }
    }
}

[[noreturn]] void typeError(const QString &what)
{
    throw FileTransferException(QStringLiteral("Invalid reply from the PC: ") + what, Kind::parse);
}

QJsonObject parseObject(const QString &line)
{
    QString error;
    auto object = transfer::parseReplyObject(line, &error);
    if (!object)
        typeError(error);
    return *object;
}

RemoteListing parseListing(const QString &line)
{
    QString error;
    const auto listing = FileListing::parse(QStringView(line).mid(3).toUtf8(), &error);
    if (!listing)
        typeError(error);
    return transfer::remoteListing(*listing);
}

} // namespace

FileTransferClient::FileTransferClient(QString host) : FileTransferClient(Options{std::move(host)}) {}

FileTransferClient::FileTransferClient(Options options) : m_options(std::move(options)) {}

QCoro::Task<RemoteListing> FileTransferClient::listFiles(QString path)
{
    const Options options = m_options;
    auto channels = co_await connectTo(options.host, options.filePort, options.clock);
    channels->write(wordLine(transfer::wordList) + encodedLine(path));
    const QString line = co_await readFirstLine(*channels);
    channels->close();
    co_return parseListing(line);
}

QCoro::Task<> FileTransferClient::downloadFile(QString remotePath, QString localFolder,
                                               Progress progress)
{
    const Options options = m_options;
    auto channels = co_await connectTo(options.host, options.filePort, options.clock);
    channels->write(wordLine(transfer::wordGet) + encodedLine(remotePath));
    const QString line = co_await readFirstLine(*channels);
    QString sizeError;
    const auto size = transfer::parseDownloadSize(parseObject(line), &sizeError);
    if (!size)
        typeError(sizeError);
    const qint64 total = *size;

    QDir().mkpath(localFolder);
    QFile file(localFolder + QLatin1Char('/') + TWTransfer::baseName(remotePath));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw FileTransferException(
            QStringLiteral("Cannot write %1: %2").arg(file.fileName(), file.errorString()), Kind::file);

    qint64 received = 0;
    auto store = [&](const QByteArray &bytes) {
        // Never more than announced, whatever arrives.
        const qint64 n = std::min<qint64>(bytes.size(), total - received);
        if (n > 0 && file.write(bytes.constData(), n) != n)
            throw FileTransferException(
                QStringLiteral("Cannot write %1: %2").arg(file.fileName(), file.errorString()),
                Kind::file);
        received += std::max<qint64>(n, 0);
    };
    // A failure closes the file (QFile's destructor) before it reaches the caller.
    store(channels->takeBuffered());
    // One buffer for every chunk: fresh memory per chunk costs a page fault
    // per 4 KiB, more than the copy itself.
    QByteArray chunk;
    while (received < total) {
        const auto wait = co_await channels->waitForData(chunkTimeoutMs);
        if (wait == ClientChannels::Wait::timedOut)
            throw FileTransferException(
                QStringLiteral("No data from the PC for %1 s").arg(chunkTimeoutMs / 1000), Kind::timeout);
        if (wait == ClientChannels::Wait::end)
            break;
        channels->readAvailableInto(chunk);
        store(chunk);
        if (progress)
            progress(received, total);
    }
    channels->close();
    if (!file.flush())
        throw FileTransferException(
            QStringLiteral("Cannot write %1: %2").arg(file.fileName(), file.errorString()), Kind::file);
    file.close();
    if (received < total)
        throw FileTransferException(
            QStringLiteral("Connection closed early (%1/%2 bytes)").arg(received).arg(total));
}

QCoro::Task<> FileTransferClient::uploadFile(QString localPath, QString remoteFolder,
                                             QString remoteName, Progress progress)
{
    const Options options = m_options;
    QFile file(localPath);
    if (!QFileInfo(localPath).isFile() || !file.open(QIODevice::ReadOnly))
        throw FileTransferException(
            QStringLiteral("Cannot read %1: %2")
                .arg(localPath, file.error() != QFileDevice::NoError ? file.errorString()
                                                                      : QStringLiteral("not a file")),
            Kind::file);
    const qint64 length = file.size();

    auto channels = co_await connectTo(options.host, options.filePort, options.clock);
    channels->write(wordLine(transfer::wordSend) + encodedLine(remoteFolder) + encodedLine(remoteName)
                    + QByteArray::number(length) + '\n');
    qint64 sent = 0;
    QByteArray chunk(uploadChunk, Qt::Uninitialized); // reused for every chunk
    while (sent < length) {
        // An early reply is an error: stop sending and read it.
        if (channels->hasIncoming())
            break;
        const qint64 got = file.read(chunk.data(), std::min(uploadChunk, length - sent));
        if (got <= 0)
            throw FileTransferException(
                QStringLiteral("Cannot read %1: %2")
                    .arg(localPath, file.error() != QFileDevice::NoError
                                        ? file.errorString()
                                        : QStringLiteral("the file got shorter")),
                Kind::file);
        channels->write(QByteArrayView(chunk).first(got));
        sent += got;
        if (progress)
            progress(sent, length);
        if (channels->bytesToWrite() > highWater && !co_await channels->drain(highWater, chunkTimeoutMs))
            break;
    }
    co_await channels->drain(0, chunkTimeoutMs);
    co_await expectOk(*channels);
    channels->close();
}

QCoro::Task<> FileTransferClient::createFolder(QString parentPath, QString name)
{
    const Options options = m_options;
    auto channels = co_await connectTo(options.host, options.filePort, options.clock);
    channels->write(wordLine(transfer::wordMkdir) + encodedLine(parentPath) + encodedLine(name));
    co_await expectOk(*channels);
    channels->close();
}

QCoro::Task<> FileTransferClient::renameItem(QString path, QString newName)
{
    const Options options = m_options;
    auto channels = co_await connectTo(options.host, options.filePort, options.clock);
    channels->write(wordLine(transfer::wordRename) + encodedLine(path) + encodedLine(newName));
    co_await expectOk(*channels);
    channels->close();
}

QCoro::Task<CmdResult> FileTransferClient::runCommand(QString command)
{
    const Options options = m_options;
    auto channels = co_await connectTo(options.host, options.commandPort, options.clock);
    channels->write(wordLine(transfer::wordCmd) + encodedLine(command));
    const QByteArray token = co_await readStartLine(*channels);
    CmdResult result;
    result.output = co_await readOutputToMarker(*channels, token);
    result.exitCode = co_await readExitLine(*channels, chunkTimeoutMs);
    channels->close();
    co_return result;
}

std::shared_ptr<StreamCommandHandle> FileTransferClient::streamCommand(QString command,
                                                                       OutputCallback onOutput,
                                                                       ExitCallback onExit,
                                                                       ErrorCallback onError)
{
    auto handle = std::make_shared<StreamCommandHandle>();
    // Runs on by itself; the handle and the callbacks are its own copies.
    auto task = streamLoop(m_options, std::move(command), handle, std::move(onOutput),
                           std::move(onExit), std::move(onError));
    Q_UNUSED(task); // a dropped task still runs to its end
    return handle;
}

QCoro::Task<> FileTransferClient::streamLoop(Options options, QString command,
                                             std::shared_ptr<StreamCommandHandle> handle,
                                             OutputCallback onOutput, ExitCallback onExit,
                                             ErrorCallback onError)
{
    auto channels = std::make_unique<ClientChannels>(options.clock);
    handle->m_channels = channels.get();
    auto emitText = [&](const QString &text) {
        if (!text.isEmpty() && onOutput)
            onOutput(text);
    };
    std::optional<FileTransferException> failure;
    int code = -1;
    try {
        co_await channels->open(options.host, options.commandPort, connectTimeoutMs);
        if (!handle->m_cancelled) {
            channels->write(wordLine(transfer::wordCmd) + encodedLine(command));
            const QByteArray token = co_await readStartLine(*channels);
            transfer::MarkerScanner scanner(transfer::endMarker(token));
            transfer::StreamTextDecoder decoder;
            bool found = false;
            bool ended = false;
            // The input and the text keep their buffers from chunk to chunk:
            // fresh memory for every chunk costs a page fault per 4 KiB,
            // which made the reader fall behind, take ever bigger chunks
            // and stay behind.
            QByteArray input = channels->takeBuffered();
            QString text;
            while (!handle->m_cancelled) {
                if (input.isEmpty()) {
                    // Short slices so a cancel is seen even while the PC is silent.
                    const auto wait = co_await channels->waitForData(sliceMs);
                    if (wait == ClientChannels::Wait::timedOut)
                        continue;
                    if (wait == ClientChannels::Wait::end) {
                        ended = true;
                        break;
                    }
                    channels->readAvailableInto(input);
                }
                if (input.isEmpty())
                    continue;
                auto step = scanner.feedView(input);
                text.resize(0);
                decoder.addTo(step.head, text);
                decoder.addTo(step.body, text);
                emitText(text);
                input.resize(0);
                if (step.found) {
                    channels->pushBuffered(step.rest);
                    found = true;
                    break;
                }
            }
            if (ended && !found)
                emitText(decoder.add(scanner.takeCarry()));
            emitText(decoder.finish());
            if (!handle->m_cancelled)
                code = co_await readExitLine(*channels, exitLineTimeoutMs);
        }
    } catch (const FileTransferException &error) {
        failure = error;
    }
    channels->close();
    handle->m_channels = nullptr;
    if (handle->m_cancelled)
        code = -1;
    else if (failure) {
        if (onError)
            onError(*failure);
        co_return;
    }
    if (onExit)
        onExit(code);
}

} // namespace tw
