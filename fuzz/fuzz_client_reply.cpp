// The phone's file client reading the desktop's reply, as its operations do:
// reply lines (strict UTF-8), "ERR:", the "OK:" object of a listing or a
// download, a command's start line, its output up to the end marker (in
// pieces, decoded as a stream) and the exit line.

#include "core/utf8.h"
#include "fuzz_check.h"
#include "fuzz_split.h"
#include "protocol/file_listing.h"
#include "protocol/transfer.h"
#include "protocol/transfer_reply.h"
#include "protocol/transfer_stream.h"

using namespace tw;

namespace {

// ClientChannels' buffer and line taking, over a list of pieces.
struct Channel {
    QList<QByteArray> pieces;
    QByteArray buffer;
    bool broken = false; // a line that is not UTF-8: the operation fails

    std::optional<QString> readLine()
    {
        for (;;) {
            const qsizetype lf = buffer.indexOf('\n');
            if (lf >= 0) {
                const QByteArray line = buffer.left(lf);
                buffer.remove(0, lf + 1);
                auto text = decodeUtf8Strict(line);
                if (!text)
                    broken = true;
                return text;
            }
            if (pieces.isEmpty())
                return std::nullopt;
            buffer.append(pieces.takeFirst());
        }
    }

    std::optional<QByteArray> nextInput()
    {
        if (!buffer.isEmpty()) {
            QByteArray out;
            out.swap(buffer);
            return out;
        }
        if (pieces.isEmpty())
            return std::nullopt;
        return pieces.takeFirst();
    }

    QByteArray remaining() const
    {
        QByteArray all = buffer;
        for (const QByteArray &p : pieces)
            all += p;
        return all;
    }
};

// The first reply line, or nullopt when the operation ends there.
std::optional<QString> firstLine(Channel &channel)
{
    auto line = channel.readLine();
    if (!line || line->startsWith(QLatin1String(transfer::errPrefix)))
        return std::nullopt;
    return line;
}

void listing(Channel &channel)
{
    const auto line = firstLine(channel);
    if (!line)
        return;
    QString error;
    const auto listing = FileListing::parse(QStringView(*line).mid(3).toUtf8(), &error);
    if (!listing) {
        FUZZ_CHECK(!error.isEmpty());
        return;
    }
    // What parses builds back to a line that parses, with the same entries.
    const QByteArray built = listing->build();
    const auto again = FileListing::parse(QByteArrayView(built).sliced(3).chopped(1), &error);
    FUZZ_CHECK(again && again->dirs.size() == listing->dirs.size() && again->files.size() == listing->files.size());
    const RemoteListing remote = transfer::remoteListing(*listing);
    for (const RemoteDir &dir : remote.dirs)
        FUZZ_CHECK(dir.name == TWTransfer::displayName(dir.path));
}

void download(Channel &channel)
{
    const auto line = firstLine(channel);
    if (!line)
        return;
    QString error;
    const auto object = transfer::parseReplyObject(*line, &error);
    if (!object)
        return;
    const auto size = transfer::parseDownloadSize(*object, &error);
    if (!size) {
        FUZZ_CHECK(!error.isEmpty());
        return;
    }
    // The client counts what it stores against this; a size it cannot
    // reach must not read as a finished download.
    FUZZ_CHECK(*size >= 0);
}

void command(Channel &channel)
{
    const auto line = firstLine(channel);
    if (!line)
        return;
    const auto token = transfer::parseStartLine(*line);
    if (!token)
        return;
    const QByteArray stream = channel.remaining();
    transfer::MarkerScanner scanner(transfer::endMarker(*token));
    transfer::StreamTextDecoder decoder;
    QByteArray output;
    QString text;
    bool found = false;
    while (auto input = channel.nextInput()) {
        if (input->isEmpty())
            continue;
        auto step = scanner.feed(std::move(*input));
        FUZZ_CHECK(scanner.carry().size() < scanner.marker().size());
        output += step.output;
        text += decoder.add(step.output);
        if (step.found) {
            found = true;
            channel.buffer.prepend(step.rest);
            break;
        }
    }
    if (!found) {
        const QByteArray carry = scanner.takeCarry();
        output += carry;
        text += decoder.add(carry);
    }
    text += decoder.finish();
    // Output in pieces reads as the same text as all of it at once.
    FUZZ_CHECK(text == decodeUtf8(output));
    if (!found) {
        FUZZ_CHECK(output == stream);
        return;
    }
    // Nothing lost or added around the marker, and it is the first one.
    FUZZ_CHECK(output + scanner.marker() + channel.remaining() == stream);
    FUZZ_CHECK(stream.indexOf(scanner.marker()) == output.size());
    const auto exitLine = channel.readLine();
    if (exitLine)
        (void)transfer::parseExitLine(*exitLine);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    tw::fuzz::Splitter splitter(data, size);
    const uint64_t mode = splitter.next() % 3;
    Channel channel;
    channel.pieces = splitter.split(bytes, 256);
    switch (mode) {
    case 0: listing(channel); break;
    case 1: download(channel); break;
    default: command(channel); break;
    }
    return 0;
}
