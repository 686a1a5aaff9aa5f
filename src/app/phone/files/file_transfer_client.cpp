/*
 * Client side of the phone's file and command protocol. Each call copies the options, opens one
 * ClientChannels connection, writes a command word and its encoded argument lines, reads the reply
 * and closes. A first reply line starting with the error prefix is thrown as
 * FileTransferException. Listings are parsed as they arrive and passed on in batches. Downloads go
 * into a hidden part file that is renamed over the target only once every announced byte has
 * arrived. Command runs read output up to an end marker derived from the start line's token, then
 * an exit line; streamCommand runs that loop detached, with a shared handle to cancel it, while
 * activeParts is process-wide state shared by PartFile and removePartialDownloads.
 */
#include "phone/files/file_transfer_client.h"

#include "core/clock.h"
#include "core/posix.h"
#include "core/utf8.h"
#include "phone/files/client_channels.h"
#include "protocol/file_listing.h"
#include "protocol/transfer_stream.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QSet>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tw {

using Kind = FileTransferException::Kind;

FileTransferException::FileTransferException(QString message, Kind kind)
    : m_message(std::move(message)), m_kind(kind), m_utf8(m_message.toUtf8())
{
}

// Cancelling twice does nothing. The flag is what streamLoop checks between waits. Closing the
// channels makes a wait that is already pending return at once, so a silent PC does not delay the
// cancel. m_channels is non-null only while streamLoop owns a connection.
void StreamCommandHandle::cancel()
{
    if (m_cancelled)
        return;
    m_cancelled = true;
    if (m_channels)
        m_channels->close();
}

namespace {

// One argument per line: the name is encoded by TWTransfer::encodeName, then ends with a line
// feed, so the PC can split a command's arguments on line feeds.
QByteArray encodedLine(const QString &text)
{
    return TWTransfer::encodeName(text).toLatin1() + '\n';
}

QByteArray wordLine(const char *word)
{
    return QByteArray(word) + '\n';
}

// The options are taken by value, so the coroutine frame holds its own copy across the connect
// wait. open throws on failure, so a returned connection is always open.
QCoro::Task<std::unique_ptr<ClientChannels>> connectTo(FileTransferClient::Options options, quint16 port)
{
    auto channels = std::make_unique<ClientChannels>(options.clock);
    co_await channels->open(options.host, port, FileTransferClient::connectTimeoutMs, options.serverKeyId,
                            options.identity);
    co_return channels;
}

// What follows a reply's prefix (one of the protocol's words).
template<std::size_t N>
QString afterPrefix(const QString &line, const char (&prefix)[N])
{
    // N counts the literal's terminating NUL, hence N - 1. For example, a four-character prefix is
    // a char[5], so mid(4) turns "ERR:No such file" into "No such file".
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

// Any first line that is not an error counts as success; its text is not checked.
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
    // The scanner holds back bytes that could be the start of the marker, so a marker split across
    // two chunks is still found. Bytes already buffered (left over from reading the start line)
    // are fed before any new chunk.
    transfer::MarkerScanner scanner(transfer::endMarker(token));
    QByteArray output;
    for (;;) {
        QByteArray input;
        if (channels.hasBuffered()) {
            input = channels.takeBuffered();
        } else {
            auto chunk = co_await channels.nextChunk(FileTransferClient::chunkTimeoutMs);
            if (!chunk) {
                // The stream ended without a marker, so the held-back bytes were output after all.
                output.append(scanner.takeCarry());
                co_return decodeUtf8(output);
            }
            input = std::move(*chunk);
        }
        // An empty chunk carries nothing and is never fed to the scanner.
        if (input.isEmpty())
            continue;
        auto step = scanner.feed(std::move(input));
        output.append(step.output);
        if (step.found) {
            // Bytes after the marker belong to the exit line and are put back for readExitLine.
            channels.pushBuffered(step.rest);
            co_return decodeUtf8(output);
        }
    }
}

// The part files of the downloads running in this process.
QSet<QString> &activeParts()
{
    // Keyed by absolute path (see partKey), so a part file is recognised whichever form of the
    // folder path names it.
    static QSet<QString> parts;
    return parts;
}

QString partKey(const QString &path)
{
    return QFileInfo(path).absoluteFilePath();
}

// A download's part file: removed unless committed, which renames it over
// the target in one step (a reader sees the old file or the whole new one).
class PartFile {
public:
    PartFile(const QString &folder, const QString &name)
        : m_target(folder + QLatin1Char('/') + name)
    {
        const QString stem = name.left(100); // room for the rest within a name's 255 bytes
        // Up to 8 tries, each with a fresh random hex suffix. NewOnly makes the open fail when the
        // name already exists, so a collision just tries another name. An opened file is
        // registered so removePartialDownloads in this process leaves it alone.
        for (int attempt = 0; attempt < 8 && !m_file.isOpen(); ++attempt) {
            m_file.setFileName(folder + QStringLiteral("/.") + stem + QLatin1Char('.')
                               + QString::number(QRandomGenerator::system()->generate(), 16)
                               + QLatin1String(FileTransferClient::partSuffix));
            // NewOnly: never through a link or over a file that is there
            // Unbuffered: the download writes big blocks, straight through
            if (m_file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
                activeParts().insert(partKey(m_file.fileName()));
        }
        if (!m_file.isOpen())
            throw FileTransferException(
                QStringLiteral("Cannot write %1: %2").arg(m_target, m_file.errorString()), Kind::file);
    }
    // Runs on every exit from downloadFile, including exceptions. An uncommitted part file is
    // deleted, and the file is always unregistered.
    ~PartFile()
    {
        if (m_file.isOpen())
            m_file.close();
        if (!m_committed)
            QFile::remove(m_file.fileName());
        activeParts().remove(partKey(m_file.fileName()));
    }
    PartFile(const PartFile &) = delete;
    PartFile &operator=(const PartFile &) = delete;

    QFile &file() { return m_file; }
    const QString &target() const { return m_target; }

    // Flushing first makes a late write error show up here instead of being lost at close. If the
    // rename fails, m_committed stays false and the destructor deletes the part file.
    void commit()
    {
        if (!m_file.flush())
            throw FileTransferException(
                QStringLiteral("Cannot write %1: %2").arg(m_target, m_file.errorString()), Kind::file);
        m_file.close();
        // rename(2) replaces an existing target; QFile::rename would not
        if (std::rename(QFile::encodeName(m_file.fileName()).constData(),
                        QFile::encodeName(m_target).constData()) != 0)
            throw FileTransferException(
                QStringLiteral("Cannot write %1: %2").arg(m_target, errnoText(errno)),
                Kind::file);
        m_committed = true;
    }

private:
    QString m_target;
    QFile m_file;
    bool m_committed = false;
};

// Every parse failure is thrown with Kind::parse and the parser's own message.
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

} // namespace

FileTransferClient::FileTransferClient(QString host) : FileTransferClient(Options{std::move(host)}) {}

FileTransferClient::FileTransferClient(Options options) : m_options(std::move(options)) {}

// The lambda appends each batch to local lists captured by reference. This is valid because the
// inner listFiles finishes within this co_await, before those locals end.
QCoro::Task<RemoteListing> FileTransferClient::listFiles(QString path, qsizetype maxEntries)
{
    QList<RemoteDir> dirs;
    QList<RemoteFile> files;
    RemoteListing listing = co_await listFiles(
        std::move(path),
        [&dirs, &files](QList<RemoteDir> moreDirs, QList<RemoteFile> moreFiles) {
            dirs.append(std::move(moreDirs));
            files.append(std::move(moreFiles));
        },
        maxEntries);
    listing.dirs = std::move(dirs);
    listing.files = std::move(files);
    co_return listing;
}

QCoro::Task<RemoteListing> FileTransferClient::listFiles(QString path, ListingBatch onBatch,
                                                         qsizetype maxEntries)
{
    // The frame keeps its own copy of the options for use across every suspension.
    const Options options = m_options;
    auto channels = co_await connectTo(options, options.filePort);
    channels->write(wordLine(transfer::wordList) + encodedLine(path));

    // The first bytes tell an error line, read whole, from a listing, which
    // is read as it arrives: a big folder's line is megabytes.
    QByteArray data = channels->takeBuffered();
    // Reads until at least four bytes or a line feed, which is enough to tell an error prefix from
    // a listing. For example, "OK\n" stops after three bytes. The end of the stream stops it too,
    // possibly with nothing read.
    while (data.size() < 4 && !data.contains('\n')) {
        const auto chunk = co_await channels->nextChunk(replyTimeoutMs);
        if (!chunk)
            break;
        data.append(*chunk);
    }
    if (data.isEmpty())
        throw FileTransferException(QStringLiteral("No response from PC"));
    // The bytes are put back so readFirstLine reads the whole error line. It always throws here,
    // because the line starts with the prefix.
    if (data.startsWith(transfer::errPrefix)) {
        channels->pushBuffered(data);
        co_await readFirstLine(*channels); // throws the PC's message
    }
    // Like any reply, the first three characters are skipped unchecked.
    const qsizetype lineEnd = data.indexOf('\n');
    // Removes three characters, or fewer when the first line is shorter. For example, "ab\n" loses
    // only "ab".
    data.remove(0, std::min<qsizetype>(3, lineEnd >= 0 ? lineEnd : data.size()));

    FileListingReader reader(maxEntries);
    qint64 read = 0;
    bool allCounted = true;
    // The reader keeps its parse state across feeds. Each turn feeds the bytes up to a line feed
    // (or all of them) and passes on whatever entries that produced. Bytes after the line feed are
    // ignored.
    for (;;) {
        const qsizetype lf = data.indexOf('\n');
        if (!reader.feed(lf >= 0 ? QByteArrayView(data).first(lf) : QByteArrayView(data)))
            typeError(reader.error());
        QList<RemoteDir> dirs;
        for (const QString &dir : reader.takeDirs())
            dirs.append({TWTransfer::displayName(dir), dir});
        QList<RemoteFile> files;
        for (const FileListing::File &file : reader.takeFiles())
            files.append({file.name, file.path, file.size});
        if ((!dirs.isEmpty() || !files.isEmpty()) && onBatch)
            onBatch(std::move(dirs), std::move(files));
        if (lf >= 0)
            break;
        // Counts every byte fed. Stopping needs both conditions, so a small listing is always read
        // to its end.
        read += data.size();
        if (read > maxListingBytes && reader.entriesSeen() > maxEntries) {
            // Nothing more would be kept; only the count is lost.
            allCounted = false;
            break;
        }
        const auto chunk = co_await channels->nextChunk(replyTimeoutMs);
        if (!chunk)
            break;
        data = std::move(*chunk);
    }
    channels->close();
    // A listing cut short without a complete object is a parse error, unless reading stopped on
    // purpose at the cap.
    if (allCounted && !reader.complete())
        typeError(QStringLiteral("unterminated object"));
    RemoteListing listing;
    listing.path = reader.path();
    listing.parent = reader.parent();
    listing.totalEntries = reader.entriesSeen();
    listing.allCounted = allCounted;
    co_return listing;
}

QCoro::Task<> FileTransferClient::downloadFile(QString remotePath, QString localFolder,
                                               Progress progress)
{
    const Options options = m_options;
    auto channels = co_await connectTo(options, options.filePort);
    channels->write(wordLine(transfer::wordGet) + encodedLine(remotePath));
    const QString line = co_await readFirstLine(*channels);
    QString sizeError;
    // The first line is a JSON object that announces the file's size. A line that is not an
    // object, or has no valid size, throws Kind::parse.
    const auto size = transfer::parseDownloadSize(parseObject(line), &sizeError);
    if (!size)
        typeError(sizeError);
    const qint64 total = *size;

    const QString name = TWTransfer::baseName(remotePath);
    // An empty name, "." or ".." would not name a file inside localFolder.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        throw FileTransferException(QStringLiteral("Invalid file name"), Kind::file);
    // The result is not checked; a folder that could not be made shows up as PartFile's open
    // error.
    QDir().mkpath(localFolder);
    PartFile part(localFolder, name);
    QFile &file = part.file();

    qint64 received = 0;
    // Writes are clamped to the announced total. For example, with total 100, received 90 and a
    // 30-byte chunk, only 10 bytes are written, received reaches 100 and the loop ends.
    auto store = [&](const char *bytes, qint64 size) {
        // Never more than announced, whatever arrives.
        const qint64 n = std::min<qint64>(size, total - received);
        if (n > 0 && file.write(bytes, n) != n)
            throw FileTransferException(
                QStringLiteral("Cannot write %1: %2").arg(part.target(), file.errorString()), Kind::file);
        received += std::max<qint64>(n, 0);
    };
    // A failure removes the part file before it reaches the caller.
    const QByteArray early = channels->takeBuffered();
    // The first line's read may already have pulled file bytes into the buffer; they come before
    // anything read below.
    store(early.constData(), early.size());
    // One buffer for every wake-up, filled from the kernel as far as it
    // goes: fresh memory per chunk costs a page fault per 4 KiB, and a read
    // of only what the socket gathered costs a wake-up per 256 KiB. Every
    // turn waits, so the event loop runs between them.
    QByteArray chunk(downloadChunk, Qt::Uninitialized);
    while (received < total) {
        const auto wait = co_await channels->waitForData(chunkTimeoutMs);
        if (wait == ClientChannels::Wait::timedOut)
            throw FileTransferException(
                QStringLiteral("No data from the PC for %1 s").arg(chunkTimeoutMs / 1000), Kind::timeout);
        // A stream that ends early stops the loop; the short count is thrown after the close.
        if (wait == ClientChannels::Wait::end)
            break;
        const qint64 before = received;
        store(chunk.constData(), channels->read(chunk.data(), chunk.size()));
        if (progress && received > before)
            progress(received, total);
    }
    channels->close();
    if (received < total)
        throw FileTransferException(
            QStringLiteral("Connection closed early (%1/%2 bytes)").arg(received).arg(total));
    // Committed only after the full count has arrived and the connection is closed.
    part.commit();
}

int FileTransferClient::removePartialDownloads(const QString &folder)
{
    int removed = 0;
    const QDir dir(folder);
    // Matches hidden files ending in partSuffix. Those this process is still writing are skipped.
    // A file that cannot be removed is not counted.
    const QStringList names = dir.entryList({QStringLiteral(".*") + QLatin1String(partSuffix)},
                                            QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : names) {
        const QString path = dir.filePath(name);
        if (!activeParts().contains(partKey(path)) && QFile::remove(path))
            ++removed;
    }
    return removed;
}

QCoro::Task<> FileTransferClient::uploadFile(QString localPath, QString remoteFolder,
                                             QString remoteName, Progress progress)
{
    const Options options = m_options;
    QFile file(localPath);
    // The isFile check comes first, so a folder is refused before any open. In that case the error
    // is still NoError, and the message is "not a file".
    if (!QFileInfo(localPath).isFile() || !file.open(QIODevice::ReadOnly))
        throw FileTransferException(
            QStringLiteral("Cannot read %1: %2")
                .arg(localPath, file.error() != QFileDevice::NoError ? file.errorString()
                                                                      : QStringLiteral("not a file")),
            Kind::file);
    const qint64 length = file.size();

    auto channels = co_await connectTo(options, options.filePort);
    // The header is the word, the folder, the name and the length in decimal, each on its own
    // line; the raw file bytes follow.
    channels->write(wordLine(transfer::wordSend) + encodedLine(remoteFolder) + encodedLine(remoteName)
                    + QByteArray::number(length) + '\n');
    qint64 sent = 0;
    QByteArray chunk(uploadChunk, Qt::Uninitialized); // reused for every chunk
    // The PC replies before all bytes only to refuse. The loop then breaks, and expectOk below
    // throws its message.
    while (sent < length) {
        // An early reply is an error: stop sending and read it.
        if (channels->hasIncoming())
            break;
        // Reading nothing before length bytes means the file shrank or failed after its size was
        // taken.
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
        // Back-pressure: once more than highWater bytes are unsent, this waits until the backlog
        // is down to highWater. A false result means the connection ended, so sending stops and
        // the reply, if any, is read below.
        if (channels->bytesToWrite() > highWater && !co_await channels->drain(highWater, chunkTimeoutMs))
            break;
    }
    // Everything is sent before the reply is awaited; this throws if no progress is made within
    // chunkTimeoutMs.
    co_await channels->drain(0, chunkTimeoutMs);
    co_await expectOk(*channels);
    channels->close();
}

QCoro::Task<> FileTransferClient::createFolder(QString parentPath, QString name)
{
    const Options options = m_options;
    auto channels = co_await connectTo(options, options.filePort);
    channels->write(wordLine(transfer::wordMkdir) + encodedLine(parentPath) + encodedLine(name));
    co_await expectOk(*channels);
    channels->close();
}

QCoro::Task<> FileTransferClient::renameItem(QString path, QString newName)
{
    const Options options = m_options;
    auto channels = co_await connectTo(options, options.filePort);
    channels->write(wordLine(transfer::wordRename) + encodedLine(path) + encodedLine(newName));
    co_await expectOk(*channels);
    channels->close();
}

QCoro::Task<QString> FileTransferClient::homeFolder()
{
    const Options options = m_options;
    auto channels = co_await connectTo(options, options.filePort);
    channels->write(wordLine(transfer::wordHome));
    // Read directly rather than through readFirstLine, so an error line does not throw but falls
    // back to the root.
    const auto line = co_await channels->readLine(replyTimeoutMs);
    channels->close();
    if (!line)
        throw FileTransferException(QStringLiteral("No response from PC"));
    // An older desktop answers "ERR:Unknown command": it is browsed from the root.
    co_return transfer::parseHomeReply(*line).value_or(QStringLiteral("/"));
}

QCoro::Task<CmdResult> FileTransferClient::runCommand(QString command)
{
    const Options options = m_options;
    // Commands use their own port. The reply is a start line with a token, then output up to the
    // token's end marker, then an exit line.
    auto channels = co_await connectTo(options, options.commandPort);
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
    // Returns at once. The caller and the loop each hold the handle, so a cancel reaches the loop
    // for as long as it runs.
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
    // The channels exist before open, so a cancel during the connect already closes them.
    auto channels = std::make_unique<ClientChannels>(options.clock);
    handle->m_channels = channels.get();
    auto emitText = [&](const QString &text) {
        if (!text.isEmpty() && onOutput)
            onOutput(text);
    };
    std::optional<FileTransferException> failure;
    int code = -1;
    try {
        co_await channels->open(options.host, options.commandPort, connectTimeoutMs, options.serverKeyId,
                                options.identity);
        // A cancel during the connect skips sending the command.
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
            // The first input is whatever followed the start line in the buffer. Only after that
            // is used does the loop wait on the socket.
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
                // Both parts of the step are decoded in order into the reused text. The decoder is
                // kept across chunks, and finish() below releases what it still holds at the end.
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
            // Without a marker, the scanner's held-back bytes were real output.
            if (ended && !found)
                emitText(decoder.add(scanner.takeCarry()));
            emitText(decoder.finish());
            // A cancelled run does not wait for an exit line.
            if (!handle->m_cancelled)
                code = co_await readExitLine(*channels, exitLineTimeoutMs);
        }
    } catch (const FileTransferException &error) {
        failure = error;
    }
    // The pointer is cleared before the channels are destroyed at the coroutine's end, so a later
    // cancel() cannot reach them.
    channels->close();
    handle->m_channels = nullptr;
    // A cancel wins: onExit gets -1 even when a failure was caught. Otherwise a failure calls only
    // onError, and success calls only onExit with the PC's code.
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
