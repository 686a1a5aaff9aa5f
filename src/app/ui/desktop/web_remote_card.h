#pragma once

#include "ui/widgets/card.h"

class QLabel;
class QPushButton;

namespace tw {

class WebRemoteApi;

// "Use a phone's browser": the QR code of the web remote's page with the code
// in its fragment, the address under it, and "New code".
class WebRemoteCard : public Card {
    Q_OBJECT
public:
    static constexpr int qrSide = 172;

    explicit WebRemoteCard(WebRemoteApi &server, QWidget *parent = nullptr);

    // The address the phone should reach this computer at.
    void setHost(const QString &host);
    QString host() const { return m_host; }
    // The page's address with the code, as the QR code holds it; empty when
    // there is nothing to show.
    QString url() const;

    QLabel *qrLabel() const { return m_qr; }
    QLabel *addressLabel() const { return m_address; }
    QPushButton *newCodeButton() const { return m_newCode; }

private:
    void redraw();

    WebRemoteApi &m_server;
    QString m_host;
    QLabel *m_qr = nullptr;
    QLabel *m_address = nullptr;
    QLabel *m_note = nullptr;
    QPushButton *m_newCode = nullptr;
};

} // namespace tw
