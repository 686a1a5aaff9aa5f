#pragma once
// What a capture (tcpdump -w) holds, for end-to-end tests that check what
// someone listening on the network could see.

#include <QByteArray>
#include <QList>
#include <QString>

namespace tw::test {

struct CapturedDatagram {
    QString source;
    QString target;
    quint16 targetPort = 0;
    QByteArray payload;
};

// The IPv4 UDP datagrams of a classic pcap file (Ethernet or Linux cooked
// link layer), in capture order; empty when the file cannot be read.
QList<CapturedDatagram> capturedUdp(const QString &pcapPath);

} // namespace tw::test
