#pragma once

#include "protocol/discovery.h"

#include <QObject>
#include <functional>

class QUdpSocket;

namespace tw {

class Clock;
class Timer;

// The desktop's discovery responder: answers every "TW_DISCOVER" probe on UDP
// 52004 with "TW_SERVER:" and a JSON description of this machine, sent back to
// the probe's source address and port. Keeps no per-phone state.
class DiscoveryService : public QObject {
    Q_OBJECT
public:
    explicit DiscoveryService(quint16 port = discovery::port, Clock *clock = nullptr, QObject *parent = nullptr);
    ~DiscoveryService() override;

    // Stores the callback (asked at every reply; null answers true), then binds
    // unless already bound. A failed bind is retried every 3 s until stop().
    void start(std::function<bool()> isServerRunning);
    // Cancels a pending retry and closes the socket. Safe at any time.
    void stop();

    bool isBound() const { return m_socket != nullptr; }
    bool isRetryPending() const;
    quint16 port() const { return m_port; }

private:
    void _bind();
    void _onPacket();

    quint16 m_port;
    Clock *m_clock;
    QUdpSocket *m_socket = nullptr;
    Timer *m_retry = nullptr;
    std::function<bool()> m_isServerRunning;
};

} // namespace tw
