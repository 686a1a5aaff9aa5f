/*
 * Reads a classic pcap capture whole into memory and walks its records in order, keeping only IPv4
 * UDP datagrams. Each record is peeled from link header to IP header to UDP header, and a record
 * whose layers are unknown or too short is skipped without ending the walk.
 */
#include "pcap_file.h"

#include <QFile>
#include <QtEndian>

namespace tw::test {

QList<CapturedDatagram> capturedUdp(const QString &pcapPath)
{
    QList<CapturedDatagram> out;
    QFile file(pcapPath);
    if (!file.open(QIODevice::ReadOnly))
        return out;
    const QByteArray all = file.readAll();
    if (all.size() < 24)
        return out;
    const auto *b = reinterpret_cast<const uchar *>(all.constData());
    const quint32 magic = qFromLittleEndian<quint32>(b);
    // The magic is read little-endian, so it matches the microsecond or nanosecond magic only when
    // the file was written little-endian; every later header field is read in that same byte
    // order.
    const bool little = magic == 0xa1b2c3d4 || magic == 0xa1b23c4d;
    auto u32 = [little](const uchar *p) { return little ? qFromLittleEndian<quint32>(p) : qFromBigEndian<quint32>(p); };
    const quint32 linkType = u32(b + 20);
    qsizetype at = 24;
    // Each record has a 16-byte header whose third word is the number of bytes captured; a record
    // running past the end of the file ends the walk.
    while (at + 16 <= all.size()) {
        const quint32 captured = u32(b + at + 8);
        const qsizetype start = at + 16;
        at = start + captured;
        if (at > all.size())
            break;
        const uchar *frame = b + start;
        qsizetype offset = 0;
        quint16 etherType = 0;
        if (linkType == 1 && captured >= 14) { // Ethernet
            etherType = qFromBigEndian<quint16>(frame + 12);
            offset = 14;
        } else if (linkType == 113 && captured >= 16) { // Linux cooked
            etherType = qFromBigEndian<quint16>(frame + 14);
            offset = 16;
        } else if (linkType == 276 && captured >= 20) { // Linux cooked v2
            etherType = qFromBigEndian<quint16>(frame);
            offset = 20;
        }
        if (etherType != 0x0800 || captured < offset + 20)
            continue;
        const uchar *ip = frame + offset;
        const int ihl = (ip[0] & 0x0f) * 4;
        if (ip[9] != 17 || captured < offset + ihl + 8)
            continue;
        const uchar *udp = ip + ihl;
        const quint16 length = qFromBigEndian<quint16>(udp + 4);
        // Takes the smaller of what UDP claims and what was captured: a UDP length of 18 in a
        // 60-byte Ethernet frame with a 20-byte IP header gives min(10, 18) = 10, leaving the
        // frame's padding out.
        const qsizetype payloadSize = qMin<qsizetype>(length - 8, captured - offset - ihl - 8);
        if (payloadSize < 0)
            continue;
        CapturedDatagram d;
        d.source = QStringLiteral("%1.%2.%3.%4").arg(ip[12]).arg(ip[13]).arg(ip[14]).arg(ip[15]);
        d.target = QStringLiteral("%1.%2.%3.%4").arg(ip[16]).arg(ip[17]).arg(ip[18]).arg(ip[19]);
        d.targetPort = qFromBigEndian<quint16>(udp + 2);
        d.payload = QByteArray(reinterpret_cast<const char *>(udp + 8), payloadSize);
        out << d;
    }
    return out;
}

} // namespace tw::test
