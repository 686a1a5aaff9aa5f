/*
 * Shows a QR code and the plain address of the web remote's page, a status note and a "New code"
 * button, all following a WebRemoteApi held by reference. The card stores that reference, so the
 * server has to stay alive as long as the card. redraw alone sets what is shown. It runs at
 * construction, on setHost when the host really changes, and on the server's changed and
 * sessionsChanged signals. url() gives an address only while the server is listening and the host
 * is usable. An empty address hides the code and the address text, and the note says why.
 */
#include "ui/desktop/web_remote_card.h"

#include "ui/desktop/qr_code.h"
#include "desktop/web_remote_api.h"
#include "ui/widgets/theme.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>

namespace tw {

namespace {

bool usableHost(const QString &host)
{
    return !host.isEmpty() && host != QLatin1String("0.0.0.0");
}

} // namespace

WebRemoteCard::WebRemoteCard(WebRemoteApi &server, QWidget *parent) : Card(parent), m_server(server)
{
    setObjectName(QStringLiteral("webRemoteCard"));
    // The code with its address under it on the left, the words and the
    // button on the right: the card stays as short as the code.
    auto *row = new QHBoxLayout;
    row->setSpacing(18);
    column()->addLayout(row);

    auto *codeColumn = new QVBoxLayout;
    codeColumn->setSpacing(6);
    m_qr = new QLabel;
    m_qr->setObjectName(QStringLiteral("webRemoteQr"));
    // The label stays a fixed qrSide square; the code's pixmap is scaled to whole pixels and
    // centred inside it.
    m_qr->setFixedSize(qrSide, qrSide);
    m_qr->setAlignment(Qt::AlignCenter);
    // A white background gives the dark modules contrast whatever the theme around the card.
    m_qr->setStyleSheet(QStringLiteral("background: white;"));
    codeColumn->addWidget(m_qr, 0, Qt::AlignHCenter);
    m_address = new QLabel;
    m_address->setObjectName(QStringLiteral("webRemoteAddress"));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(13);
    m_address->setFont(mono);
    m_address->setAlignment(Qt::AlignCenter);
    m_address->setStyleSheet(QStringLiteral("color: %1; background: transparent;").arg(palette::text.name()));
    // Selectable, so the address can be copied by hand.
    m_address->setTextInteractionFlags(Qt::TextSelectableByMouse);
    codeColumn->addWidget(m_address);
    row->addLayout(codeColumn);

    auto *words = new QVBoxLayout;
    words->setSpacing(8);
    words->addWidget(cardText(QStringLiteral("Use a phone's browser"), 16, palette::text, true));
    words->addWidget(cardText(QStringLiteral("No app yet? Scan the code with the phone's camera: its browser becomes "
                                         "the trackpad."),
                          13, palette::muted));
    m_note = cardText(QString(), 12, palette::muted);
    m_note->setObjectName(QStringLiteral("webRemoteNote"));
    words->addWidget(m_note);
    words->addStretch(1);
    m_newCode = new QPushButton(QStringLiteral("New code"));
    m_newCode->setObjectName(QStringLiteral("webRemoteNewCode"));
    m_newCode->setProperty("variant", QStringLiteral("outlined"));
    m_newCode->setCursor(Qt::PointingHandCursor);
    m_newCode->setToolTip(QStringLiteral("Make a new code; browsers that use the old one are disconnected"));
    // The card does not redraw here; a new code shows up only through the server's signals
    // connected below.
    connect(m_newCode, &QPushButton::clicked, this, [this] { m_server.newCode(); });
    words->addWidget(m_newCode, 0, Qt::AlignLeft);
    row->addLayout(words, 1);

    connect(&m_server, &WebRemoteApi::changed, this, &WebRemoteCard::redraw);
    connect(&m_server, &WebRemoteApi::sessionsChanged, this, &WebRemoteCard::redraw);
    redraw();
}

void WebRemoteCard::setHost(const QString &host)
{
    // An unchanged host skips the redraw, including the QR image rebuild.
    if (host == m_host)
        return;
    m_host = host;
    redraw();
}

QString WebRemoteCard::url() const
{
    // A host with no listening server, or a server with no usable host, yields an empty string,
    // which redraw reads as "nothing to show".
    if (!m_server.isListening() || !usableHost(m_host))
        return {};
    return m_server.pageUrl(m_host);
}

void WebRemoteCard::redraw()
{
    const QString link = url();
    m_qr->setVisible(!link.isEmpty());
    m_address->setVisible(!link.isEmpty());
    m_newCode->setVisible(m_server.isListening());
    if (!link.isEmpty()) {
        // Whole pixels per module, scaled without smoothing, so cameras read it well.
        const QImage code = qrCodeImage(link);
        // Example: a 29 px code gives 172 / 29 = 5, so a 145 px image centred in the label. A code
        // wider than 172 stays at scale 1. The inner qMax avoids dividing by zero on an empty
        // image.
        const int scale = qMax(1, qrSide / qMax(1, code.width()));
        m_qr->setPixmap(QPixmap::fromImage(code.scaled(code.size() * scale, Qt::IgnoreAspectRatio,
                                                       Qt::FastTransformation)));
        // Unlike link, this shows only host and port, for typing by hand.
        m_address->setText(QStringLiteral("http://%1:%2").arg(m_host).arg(m_server.port()));
    }
    QString note;
    // Order of precedence: port not open, then no address, then the number of browsers. A
    // listening server with zero sessions leaves the note empty, which hides it.
    if (!m_server.isListening())
        note = QStringLiteral("Not available: port %1 could not be opened.").arg(m_server.port());
    else if (link.isEmpty())
        note = QStringLiteral("Waiting for a network address…");
    else if (const int n = m_server.sessionCount(); n > 0)
        note = n == 1 ? QStringLiteral("1 browser connected") : QStringLiteral("%1 browsers connected").arg(n);
    m_note->setText(note);
    m_note->setVisible(!note.isEmpty());
}

} // namespace tw
