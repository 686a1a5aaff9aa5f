#pragma once

// The phone's side of the input benches: datagrams sent at an even rate.
#include <QByteArray>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QThread>
#include <QUdpSocket>

namespace tw::bench {

// Sends datagram(i) for i in [0, count) to eventPort on loopback, rate a
// second (as fast as it goes when 0); returns the seconds that took. The
// wait sleeps for the coarse part of a gap and spins the rest.
template <typename Datagram>
double sendPaced(QUdpSocket &udp, quint16 eventPort, int count, int rate, Datagram datagram)
{
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < count; ++i) {
        if (rate > 0) {
            const qint64 due = qint64(i) * 1000000000LL / rate;
            while (clock.nsecsElapsed() < due) {
                const qint64 gap = due - clock.nsecsElapsed();
                if (gap > 200000)
                    QThread::usleep(gap / 2000);
            }
        }
        udp.writeDatagram(datagram(i), QHostAddress::LocalHost, eventPort);
    }
    return clock.nsecsElapsed() / 1e9;
}

} // namespace tw::bench
