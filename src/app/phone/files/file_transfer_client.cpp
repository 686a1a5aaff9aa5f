#include "phone/files/file_transfer_client.h"

#include "core/clock.h"
#include "protocol/transfer_stream.h"
#include "phone/files/client_channels.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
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
    if (!line.startsWith(QLatin1String(transfer::startPrefix)))
        throw FileTransferException(QStringLiteral("Unexpected response: ") + line);
    co_return afterPrefix(line, transfer::startPrefix).toUtf8();
}

QCoro::Task<int> readExitLine(ClientChannels &channels, int timeoutMs)
{
    const auto line = co_await channels.readLine(timeoutMs);
    if (!line)
        throw FileTransferException(QStringLiteral("Connection closed"));
    if (!line->startsWith(QLatin1String(transfer::exitPrefix)))
        throw FileTransferException(QStringLiteral("Unexpected response: ") + *line);
    co_return transfer::parseExitCode(afterPrefix(*line, transfer::exitPrefix));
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
                co_return transfer::decodeUtf8(output);
            }
            input = std::move(*chunk);
        }
        if (input.isEmpty())
            continue;
        auto step = scanner.feed(std::move(input));
        output.append(step.output);
        if (step.found) {
            channels.pushBuffered(step.rest);
            co_return transfer::decodeUtf8(output);
        }
    }
}

QJsonObject parseObject(const QString &line)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(afterPrefix(line, transfer::okPrefix).toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        throw FileTransferException(QStringLiteral("Invalid reply from the PC: ") + error.errorString(),
                                    Kind::parse);
    if (!doc.isObject())
        throw FileTransferException(QStringLiteral("Invalid reply from the PC: not an object"),
                                    Kind::parse);
    return doc.object();
}

[[noreturn]] void typeError(const QString &what)
{
    throw FileTransferException(QStringLiteral("Invalid reply from the PC: ") + what, Kind::parse);
}

qint64 toInteger(const QJsonValue &value)
{
    return value.toInteger(qint64(value.toDouble()));
}

RemoteListing parseListing(const QJsonObject &object)
{
    RemoteListing listing;
    const QJsonValue path = object.value(QLatin1String("path"));
    if (path.isString())
        listing.path = path.toString();
    else if (!path.isNull() && !path.isUndefined())
        typeError(QStringLiteral("\"path\" is not a string"));
    const QJsonValue parent = object.value(QLatin1String("parent"));
    if (parent.isString())
        listing.parent = parent.toString();
    else if (!parent.isNull() && !parent.isUndefined())
        typeError(QStringLiteral("\"parent\" is not a string"));

    const QJsonValue dirs = object.value(QLatin1String("dirs"));
    if (dirs.isArray()) {
        for (const QJsonValue &dir : dirs.toArray()) {
            if (!dir.isString())
                typeError(QStringLiteral("a folder is not a string"));
            listing.dirs.append({TWTransfer::displayName(dir.toString()), dir.toString()});
        }
    } else if (!dirs.isNull() && !dirs.isUndefined()) {
        typeError(QStringLiteral("\"dirs\" is not a list"));
    }

    const QJsonValue files = object.value(QLatin1String("files"));
    if (files.isArray()) {
        for (const QJsonValue &value : files.toArray()) {
            if (!value.isObject())
                typeError(QStringLiteral("a file is not an object"));
            const QJsonObject file = value.toObject();
            const QJsonValue name = file.value(QLatin1String("name"));
            const QJsonValue filePath = file.value(QLatin1String("path"));
            const QJsonValue size = file.value(QLatin1String("size"));
            const QJsonValue modified = file.value(QLatin1String("modified"));
            if (!name.isString() || !filePath.isString() || !size.isDouble() || !modified.isDouble())
                typeError(QStringLiteral("a file lacks its name, path, size or time"));
            listing.files.append({name.toString(), filePath.toString(), toInteger(size)});
        }
    } else if (!files.isNull() && !files.isUndefined()) {
        typeError(QStringLiteral("\"files\" is not a list"));
    }
    return listing;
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
    co_return parseListing(parseObject(line));
}

QCoro::Task<> FileTransferClient::downloadFile(QString remotePath, QString localFolder,
                                               Progress progress)
{
    const Options options = m_options;
    auto channels = co_await connectTo(options.host, options.filePort, options.clock);
    channels->write(wordLine(transfer::wordGet) + encodedLine(remotePath));
    const QString line = co_await readFirstLine(*channels);
    const QJsonValue sizeValue = parseObject(line).value(QLatin1String("size"));
    if (!sizeValue.isDouble())
        typeError(QStringLiteral("\"size\" is not a number"));
    const qint64 total = toInteger(sizeValue);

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
    while (received < total) {
        const auto chunk = co_await channels->nextChunk(chunkTimeoutMs);
        if (!chunk)
            break;
        store(*chunk);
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
    while (sent < length) {
        // An early reply is an error: stop sending and read it.
        if (channels->hasIncoming())
            break;
        const QByteArray chunk = file.read(std::min(uploadChunk, length - sent));
        if (chunk.isEmpty())
            throw FileTransferException(
                QStringLiteral("Cannot read %1: %2")
                    .arg(localPath, file.error() != QFileDevice::NoError
                                        ? file.errorString()
                                        : QStringLiteral("the file got shorter")),
                Kind::file);
        channels->write(chunk);
        sent += chunk.size();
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
            while (!handle->m_cancelled) {
                QByteArray input;
                if (channels->hasBuffered()) {
                    input = channels->takeBuffered();
                } else {
                    // Short slices so a cancel is seen even while the PC is silent.
                    const auto wait = co_await channels->waitForData(sliceMs);
                    if (wait == ClientChannels::Wait::timedOut)
                        continue;
                    if (wait == ClientChannels::Wait::end) {
                        ended = true;
                        break;
                    }
                    input = channels->readAvailable();
                }
                if (input.isEmpty())
                    continue;
                auto step = scanner.feed(std::move(input));
                emitText(decoder.add(std::move(step.output)));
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
