#include "core/utf8.h"

#include <QStringDecoder>
#include <algorithm>

namespace tw {

namespace {

bool isCont(uchar b)
{
    return (b & 0xC0) == 0x80;
}

// Length of the sequence a lead byte starts, 0 for a byte that starts none.
int sequenceLength(uchar lead)
{
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

// Whether second may follow lead (the ranges that rule out overlong forms,
// surrogates and code points past U+10FFFF).
bool secondOk(uchar lead, uchar second)
{
    switch (lead) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return isCont(second);
    }
}

// How many bytes from i on form a well-formed prefix of one sequence
// (at most its full length), 0 when the byte at i starts none.
int validPrefix(QByteArrayView bytes, qsizetype i, int *needed)
{
    const auto lead = uchar(bytes[i]);
    const int len = sequenceLength(lead);
    *needed = len;
    if (len == 0)
        return 0;
    int have = 1;
    for (; have < len && i + have < bytes.size(); ++have) {
        const auto b = uchar(bytes[i + have]);
        if (have == 1 ? !secondOk(lead, b) : !isCont(b))
            break;
    }
    return have;
}

} // namespace

qsizetype utf8ErrorOffset(QByteArrayView bytes)
{
    qsizetype i = 0;
    const qsizetype n = bytes.size();
    while (i < n) {
        if (uchar(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        int needed = 0;
        const int have = validPrefix(bytes, i, &needed);
        if (needed == 0 || have < needed)
            return i;
        i += needed;
    }
    return -1;
}

int utf8IncompleteTail(QByteArrayView bytes)
{
    const qsizetype n = bytes.size();
    for (qsizetype i = std::max<qsizetype>(0, n - 3); i < n; ++i) {
        int needed = 0;
        const int have = validPrefix(bytes, i, &needed);
        if (needed > 1 && have == n - i && have < needed)
            return int(have);
    }
    return 0;
}

std::optional<QString> decodeUtf8Strict(QByteArrayView bytes)
{
    if (utf8ErrorOffset(bytes) >= 0)
        return std::nullopt;
    return decodeUtf8(bytes);
}

QString decodeUtf8(QByteArrayView bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::ConvertInitialBom
                                                     | QStringConverter::Flag::Stateless);
    return decoder.decode(bytes);
}

} // namespace tw
