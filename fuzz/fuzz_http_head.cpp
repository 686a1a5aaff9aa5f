// The web remote's request head reader, fed what anyone on the network
// sends before a page or an upgrade: the same verdict and the same head
// whether the bytes come whole or in pieces, never more held than the cap
// while undecided, nothing kept once decided, and a head that holds
// what it promises (three parts in its request line, fields named in lower
// case and trimmed, the bytes behind it handed back as they came).

#include "fuzz_check.h"
#include "fuzz_split.h"
#include "protocol/http_head.h"

using tw::http::RequestHead;
using tw::http::RequestHeadReader;

namespace {

struct Verdict {
    RequestHeadReader::Status status;
    RequestHeadReader::Error error;
    RequestHead head;
    qsizetype headBytes;
    QByteArray rest;
};

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool trimmed(const QByteArray &text)
{
    return text.isEmpty() || (!isSpace(text.front()) && !isSpace(text.back()));
}

Verdict run(const QList<QByteArray> &pieces, qsizetype max)
{
    using S = RequestHeadReader::Status;
    RequestHeadReader reader(max);
    QByteArray rest; // what followed the head: taken when it is complete, then what came later
    for (const QByteArray &piece : pieces) {
        const S before = reader.status();
        FUZZ_CHECK(reader.feed(piece) == reader.status());
        if (before != S::needMore) {
            // Decided: later bytes change nothing and are not kept.
            FUZZ_CHECK(reader.status() == before);
            FUZZ_CHECK(reader.buffered() == 0);
            if (before == S::complete)
                rest += piece;
            continue;
        }
        if (reader.status() == S::needMore)
            FUZZ_CHECK(reader.buffered() <= max);
        if (reader.status() == S::error)
            FUZZ_CHECK(reader.buffered() == 0);
        if (reader.status() == S::complete)
            rest = reader.takeRest();
    }
    if (reader.status() == S::needMore)
        rest = reader.takeRest();
    Verdict v{reader.status(), reader.error(), reader.head(), reader.headBytes(), rest};
    FUZZ_CHECK((v.status == S::error) == (v.error != RequestHeadReader::Error::none));
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    tw::fuzz::Splitter splitter(data, size);
    // Mostly the real cap; sometimes a tiny one so the cap is reached.
    const qsizetype max = splitter.next() % 4 == 0 ? qsizetype(splitter.next() % 128) : tw::http::maxHeadBytes;
    const Verdict whole = run({bytes}, max);
    const Verdict pieces = run(splitter.split(bytes), max);

    using S = RequestHeadReader::Status;
    FUZZ_CHECK(whole.status == pieces.status);
    FUZZ_CHECK(whole.error == pieces.error);
    FUZZ_CHECK(whole.rest == pieces.rest);
    if (whole.status == S::needMore) {
        // Nothing taken: all of it is still there, and no end mark in it.
        FUZZ_CHECK(whole.rest == bytes);
        FUZZ_CHECK(!bytes.contains("\r\n\r\n"));
    }
    if (whole.status == S::error) {
        const qsizetype end = bytes.indexOf("\r\n\r\n");
        if (whole.error == RequestHeadReader::Error::tooLarge)
            FUZZ_CHECK(bytes.size() > max && (end < 0 || end + 4 > max));
        else
            FUZZ_CHECK(end >= 0 && end + 4 <= max);
    }
    if (whole.status != S::complete)
        return 0;

    const RequestHead &a = whole.head;
    const RequestHead &b = pieces.head;
    FUZZ_CHECK(whole.headBytes == pieces.headBytes);
    FUZZ_CHECK(a.method == b.method && a.target == b.target && a.version == b.version && a.fields == b.fields);
    // The head ends at the first end mark, within the cap; the rest is the input's tail.
    FUZZ_CHECK(whole.headBytes <= max);
    FUZZ_CHECK(bytes.indexOf("\r\n\r\n") + 4 == whole.headBytes);
    FUZZ_CHECK(whole.rest == bytes.mid(whole.headBytes));
    FUZZ_CHECK(!a.method.isEmpty() && !a.target.isEmpty() && a.version.startsWith("HTTP/1."));
    for (const QByteArray *part : {&a.method, &a.target, &a.version})
        FUZZ_CHECK(!part->isEmpty() && !part->contains(' ') && !part->contains('\n'));
    // The request line is trimmed as a whole.
    FUZZ_CHECK(!isSpace(a.method.front()) && !isSpace(a.version.back()));
    FUZZ_CHECK(a.path().size() <= a.target.size() && a.target.startsWith(a.path()) && !a.path().contains('?'));
    for (const auto &[name, value] : a.fields) {
        FUZZ_CHECK(!name.isEmpty() && trimmed(name) && trimmed(value));
        FUZZ_CHECK(name == name.toLower());
        FUZZ_CHECK(!name.contains('\n') && !value.contains('\n'));
        FUZZ_CHECK(!name.contains(':'));
    }
    // A name given twice counts with its last value.
    for (const auto &[name, value] : a.fields) {
        QByteArray last;
        for (const auto &[n, v] : a.fields)
            if (n == name)
                last = v;
        FUZZ_CHECK(a.value(name) == last);
    }
    // The head alone reads the same.
    RequestHeadReader again(max);
    FUZZ_CHECK(again.feed(bytes.left(whole.headBytes)) == S::complete);
    FUZZ_CHECK(again.head().fields == a.fields && again.head().target == a.target);
    return 0;
}
