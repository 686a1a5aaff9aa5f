// The server screen's web remote card and the server behind it.
#include "ui/desktop/server_screen.h"

#include "ui/desktop/web_remote_card.h"
#include "desktop/web_remote/web_remote_server.h"

#include <QVBoxLayout>

namespace tw {

void ServerScreen::buildWebRemote()
{
    WebRemoteServer::Options options;
    options.port = m_deps.webRemotePort;
    options.preferences = m_preferences;
    options.clock = m_clock;
    // A copy: the server may outlive this screen's members while it is torn down.
    options.dispatchEvent = m_deps.dispatchEvent;
    m_webRemote = new WebRemoteServer(std::move(options), this);
    m_webCard = new WebRemoteCard(*m_webRemote);
    m_webSlot->addWidget(m_webCard);
    connect(m_server, &ServerService::changed, this, &ServerScreen::syncWebRemote);
    syncWebRemote();
}

void ServerScreen::syncWebRemote()
{
    const ServerState state = m_server->state();
    if (state == ServerState::waitingForClient || state == ServerState::clientConnected)
        m_webRemote->start();
    else if (state == ServerState::stopped || state == ServerState::error)
        m_webRemote->stop();
    m_webCard->setHost(m_server->localIP());
}

} // namespace tw
