// The web remote's request head reader, fed what anyone on the network
// sends before a page or an upgrade: the same verdict and the same head
// whether the bytes come whole or in pieces, never more held than the cap
// while undecided, nothing kept once decided, and a head that holds
// what it promises (three parts in its request line, fields named in lower
// case and trimmed, the bytes behind it handed back as they came), read as
// a plain all-at-once reading of the same rules reads it.

#include "fuzz_check.h"
#include "fuzz_split.h"
#include "protocol/http_head.h"

#include <QHash>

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

// The same rules read the plain way, all at once from what a peek at the
// socket would show, to compare the reader with: the two may differ only
// where the reader refuses a folded line or an empty part of the request line.
struct Plain {
    enum { needMore, tooLarge, bad, ok } verdict = needMore;
    QByteArray method, target, version;
    QHash<QByteArray, QByteArray> fields;
};

Plain plainReading(const QByteArray &bytes, qsizetype max)
{
    Plain p;
    const QByteArray head = bytes.left(max + 1);
    const qsizetype end = head.indexOf("\r\n\r\n");
    if (end < 0 || end + 4 > max) {
        p.verdict = head.size() > max ? Plain::tooLarge : Plain::needMore;
        return p;
    }
    const QList<QByteArray> lines = head.left(end).split('\n');
    const QList<QByteArray> request = lines.first().trimmed().split(' ');
    if (request.size() != 3 || !request[2].startsWith("HTTP/1.")) {
        p.verdict = Plain::bad;
        return p;
    }
    p.method = request[0];
    p.target = request[1];
    p.version = request[2];
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            p.fields.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    p.verdict = Plain::ok;
    return p;
}

void compareWithPlain(const QByteArray &bytes, qsizetype max, const Verdict &v)
{
    using S = RequestHeadReader::Status;
    using E = RequestHeadReader::Error;
    const Plain p = plainReading(bytes, max);
    switch (p.verdict) {
    case Plain::needMore:
        FUZZ_CHECK(v.status == S::needMore);
        return;
    case Plain::tooLarge:
        FUZZ_CHECK(v.status == S::error && v.error == E::tooLarge);
        return;
    case Plain::bad:
        FUZZ_CHECK(v.status == S::error && v.error == E::badRequestLine);
        return;
    case Plain::ok:
        break;
    }
    if (v.status == S::error) {
        FUZZ_CHECK(v.error == E::foldedLine || v.error == E::badRequestLine);
        if (v.error == E::badRequestLine)
            FUZZ_CHECK(p.method.isEmpty() || p.target.isEmpty());
        else
            FUZZ_CHECK(bytes.indexOf("\n ") >= 0 || bytes.indexOf("\n\t") >= 0);
        return;
    }
    FUZZ_CHECK(v.status == S::complete);
    FUZZ_CHECK(v.head.method == p.method && v.head.target == p.target && v.head.version == p.version);
    QHash<QByteArray, QByteArray> fields;
    for (const auto &[name, value] : v.head.fields)
        fields.insert(name, value);
    FUZZ_CHECK(fields == p.fields);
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

    compareWithPlain(bytes, max, whole);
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
