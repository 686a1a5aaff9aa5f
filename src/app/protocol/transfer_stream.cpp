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

MarkerScanner::Step MarkerScanner::feed(QByteArrayView chunk)
{
    Step step;
    QByteArray block = m_carry;
    block.append(chunk);
    m_carry.clear();
    const qsizetype at = indexOf(block, m_marker);
    if (at >= 0) {
        step.found = true;
        step.output = block.left(at);
        step.rest = block.mid(at + m_marker.size());
        return step;
    }
    const qsizetype keep = std::min<qsizetype>(std::max<qsizetype>(m_marker.size() - 1, 0), block.size());
    m_carry = block.right(keep);
    block.chop(keep);
    step.output = std::move(block);
    return step;
}

QByteArray MarkerScanner::takeCarry()
{
    QByteArray carry;
    carry.swap(m_carry);
    return carry;
}

QString StreamTextDecoder::add(QByteArrayView bytes)
{
    if (bytes.isEmpty())
        return {};
    QByteArray data = m_carry;
    data.append(bytes);
    const int tail = utf8IncompleteTail(data);
    m_carry = data.right(tail);
    data.chop(tail);
    return QString::fromUtf8(data);
}

QString StreamTextDecoder::finish()
{
    if (m_carry.isEmpty())
        return {};
    const QString text = QString::fromUtf8(m_carry);
    m_carry.clear();
    return text;
}

} // namespace tw::transfer
