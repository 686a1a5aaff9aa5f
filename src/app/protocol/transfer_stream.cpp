#include "protocol/transfer_stream.h"

#include "protocol/transfer.h"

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

QString StreamTextDecoder::finish()
{
    if (m_carry.isEmpty())
        return {};
    const QString text = decodeUtf8(m_carry);
    m_carry.clear();
    return text;
}

} // namespace tw::transfer
