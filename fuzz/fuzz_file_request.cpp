// The file server's request reader, driven through its buffer: the same
// bytes fed whole and in pieces must give the same verdict and leave the
// same bytes for the upload.

#include "fuzz_check.h"
#include "fuzz_split.h"
#include "protocol/file_request.h"

using tw::transfer::FileRequestReader;

namespace {

struct Verdict {
    FileRequestReader::Status status;
    FileRequestReader::DropReason reason;
    tw::transfer::FileRequest request;
    QString reply;
    QByteArray rest;
};

Verdict run(const QList<QByteArray> &pieces, qsizetype maxLine)
{
    FileRequestReader reader(maxLine);
    Verdict v{};
    bool decided = false;
    for (const QByteArray &piece : pieces) {
        if (decided) {
            if (reader.status() == FileRequestReader::Status::request)
                v.rest += piece;
            // Ignored once decided: nothing is kept.
            FUZZ_CHECK(reader.feed(piece) == reader.status());
            FUZZ_CHECK(reader.buffered() == 0);
            continue;
        }
        reader.feed(piece);
        // Never more held than one line past the cap allows, plus the piece.
        FUZZ_CHECK(reader.buffered() <= maxLine + 1 + piece.size());
        if (reader.status() != FileRequestReader::Status::needMore) {
            decided = true;
            v.rest = reader.takeRest();
        }
    }
    if (!decided)
        v.rest = reader.takeRest();
    v.status = reader.status();
    v.reason = reader.dropReason();
    v.request = reader.request();
    v.reply = reader.reply();
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    tw::fuzz::Splitter splitter(data, size);
    // Mostly the real cap; sometimes a tiny one so long lines are reached.
    const qsizetype maxLine = splitter.next() % 4 == 0 ? qsizetype(1 + splitter.next() % 64)
                                                         : tw::transfer::maxRequestLine;
    const Verdict whole = run({bytes}, maxLine);
    const Verdict pieces = run(splitter.split(bytes), maxLine);

    FUZZ_CHECK(whole.status == pieces.status);
    FUZZ_CHECK(whole.reason == pieces.reason);
    FUZZ_CHECK(whole.reply == pieces.reply);
    using S = FileRequestReader::Status;
    if (whole.status == S::reply)
        FUZZ_CHECK(whole.reply.startsWith(QLatin1String("ERR:")));
    if (whole.status == S::drop)
        FUZZ_CHECK(whole.reason != FileRequestReader::DropReason::none);
    if (whole.status == S::request || whole.status == S::needMore) {
        FUZZ_CHECK(whole.rest == pieces.rest);
        // What is left is the input's tail.
        FUZZ_CHECK(bytes.endsWith(whole.rest));
    }
    if (whole.status == S::request) {
        const auto &a = whole.request;
        const auto &b = pieces.request;
        FUZZ_CHECK(a.kind == b.kind && a.path == b.path && a.name == b.name && a.size == b.size);
        FUZZ_CHECK(a.size >= 0);
        using K = tw::transfer::FileRequest::Kind;
        if (a.kind == K::send || a.kind == K::mkdir || a.kind == K::rename) {
            // A name never leads out of its folder.
            FUZZ_CHECK(!a.path.isEmpty() && !a.name.isEmpty());
            FUZZ_CHECK(!a.name.contains(QLatin1Char('/')) && !a.name.contains(QLatin1Char('\\')));
            FUZZ_CHECK(a.name != QLatin1String(".") && a.name != QLatin1String(".."));
            // A new folder or name is made as typed, never cut down.
            FUZZ_CHECK(a.kind == K::send || !a.name.contains(QChar(0)));
        }
        if (a.kind == K::home)
            FUZZ_CHECK(a.path.isEmpty() && a.name.isEmpty());
    }
    return 0;
}
