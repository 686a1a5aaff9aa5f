// The server screen's card for the web remote; the server behind it is the
// session's.
#include "ui/desktop/server_screen.h"

#include "desktop/web_remote_api.h"
#include "ui/desktop/web_remote_card.h"

#include <QVBoxLayout>

namespace tw {

void ServerScreen::buildWebRemoteCard()
{
    WebRemoteApi *server = m_session->webRemote();
    if (!server)
        return;
    m_webCard = new WebRemoteCard(*server);
    m_webSlot->addWidget(m_webCard);
    redrawWebRemoteCard();
}

void ServerScreen::redrawWebRemoteCard()
{
    if (m_webCard)
        m_webCard->setHost(m_session->localIP());
}

} // namespace tw
