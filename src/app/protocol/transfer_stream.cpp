#include "protocol/transfer_stream.h"

#include "core/utf8.h"
#include "protocol/transfer.h"

#include <QStringDecoder>
#include <utility>

namespace tw::transfer {

qsizetype indexOf(QByteArrayView bytes, QByteArrayView pattern)
{
    if (pattern.isEmpty())
        return -1;
    return bytes.indexOf(pattern);
}

MarkerScanner::MarkerScanner(QByteArray marker) : m_marker(std::move(marker)) {}

MarkerScanner::Step MarkerScanner::feed(QByteArray chunk)
{
    Step step;
    // Without a carry the chunk itself is the block: no copy.
    QByteArray block = std::move(chunk);
    if (!m_carry.isEmpty()) {
        block.prepend(m_carry);
        m_carry.clear();
    }
    const qsizetype at = indexOf(block, m_marker);
    if (at >= 0) {
        step.found = true;
        step.rest = block.mid(at + m_marker.size());
        block.truncate(at);
        step.output = std::move(block);
        return step;
    }
    // Hold back only a tail that could still grow into the marker, so output
    // that stops short (a prompt, a line before a silence) is not kept waiting.
    qsizetype keep = std::min<qsizetype>(std::max<qsizetype>(m_marker.size() - 1, 0), block.size());
    while (keep > 0 && !block.endsWith(QByteArrayView(m_marker).first(keep)))
        --keep;
    if (keep > 0) {
        m_carry = block.right(keep);
        block.chop(keep);
    }
    step.output = std::move(block);
    return step;
}

MarkerScanner::ViewStep MarkerScanner::feedView(QByteArrayView chunk)
{
    ViewStep step;
    const qsizetype m = m_marker.size();
    if (!m_carry.isEmpty()) {
        if (chunk.size() < m) {
            // Too short to settle the carry on its own: join them, it is small.
            Step joined = feed(chunk.toByteArray());
            step.head = std::move(joined.output);
            step.found = joined.found;
            step.rest = std::move(joined.rest);
            return step;
        }
        // A marker that starts inside the carry ends within the chunk's
        // first m - 1 bytes.
        QByteArray joint = m_carry;
        joint.append(chunk.first(m - 1));
        const qsizetype at = indexOf(joint, m_marker);
        if (at >= 0) {
            step.found = true;
            step.head = m_carry.left(at);
            step.rest = chunk.sliced(at + m - m_carry.size()).toByteArray();
            m_carry.clear();
            return step;
        }
        step.head = takeCarry();
    }
    const qsizetype at = indexOf(chunk, m_marker);
    if (at >= 0) {
        step.found = true;
        step.body = chunk.first(at);
        step.rest = chunk.sliced(at + m).toByteArray();
        return step;
    }
    qsizetype keep = std::min<qsizetype>(std::max<qsizetype>(m - 1, 0), chunk.size());
    while (keep > 0 && !chunk.endsWith(QByteArrayView(m_marker).first(keep)))
        --keep;
    m_carry = chunk.last(keep).toByteArray();
    step.body = chunk.first(chunk.size() - keep);
    return step;
}

QByteArray MarkerScanner::takeCarry()
{
    QByteArray carry;
    carry.swap(m_carry);
    return carry;
}

QString StreamTextDecoder::add(QByteArray bytes)
{
    if (bytes.isEmpty())
        return {};
    QByteArray data = std::move(bytes);
    if (!m_carry.isEmpty()) {
        data.prepend(m_carry);
        m_carry.clear();
    }
    const int tail = utf8IncompleteTail(data);
    if (tail > 0) {
        m_carry = data.right(tail);
        data.chop(tail);
    }
    return decodeUtf8(data);
}

void StreamTextDecoder::decodeTo(QByteArrayView bytes, QString &out)
{
    if (bytes.isEmpty())
        return;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::ConvertInitialBom
                                                     | QStringConverter::Flag::Stateless);
    // One UTF-16 unit per byte at most, also for four-byte sequences.
    const qsizetype old = out.size();
    out.resize(old + decoder.requiredSpace(bytes.size()));
    QChar *end = decoder.appendToBuffer(out.data() + old, bytes);
    out.resize(end - out.constData());
}

void StreamTextDecoder::addTo(QByteArrayView bytes, QString &out)
{
    if (bytes.isEmpty())
        return;
    if (!m_carry.isEmpty()) {
        // The held-back character can only go on with continuation bytes
        // (at most three); whatever comes after them starts afresh, so
        // decoding the two parts apart gives the same text as decoding
        // them joined.
        qsizetype k = 0;
        while (k < bytes.size() && k < 3 && (uchar(bytes[k]) & 0xC0) == 0x80)
            ++k;
        QByteArray joint = std::exchange(m_carry, QByteArray());
        joint.append(bytes.first(k));
        bytes = bytes.sliced(k);
        const int tail = bytes.isEmpty() ? utf8IncompleteTail(joint) : 0;
        if (tail > 0) {
            m_carry = joint.right(tail);
            joint.chop(tail);
        }
        decodeTo(joint, out);
        if (bytes.isEmpty())
            return;
    }
    const int tail = utf8IncompleteTail(bytes);
    decodeTo(bytes.first(bytes.size() - tail), out);
    if (tail > 0)
        m_carry = bytes.last(tail).toByteArray();
}

QString StreamTextDecoder::finish()
{
    if (m_carry.isEmpty())
        return {};
    const QString text = decodeUtf8(m_carry);
    m_carry.clear();
    return text;
}

} // namespace tw::transfer
