#pragma once

#include "models/app_settings.h"
#include "protocol/input_protocol.h"
#include "gesture/input_sender.h"

#include <QObject>
#include <functional>
#include <memory>

namespace tw {

class Clock;
class GestureEngine;
struct WebRemoteMessage;

// One browser that gave the right code: its own gesture engine, fed with the
// page's touches, whose output goes straight to the desktop's input path as
// decoded events, exactly as the phone's datagrams do.
class WebRemoteSession : public QObject, private InputSender {
    Q_OBJECT
public:
    using Dispatch = std::function<void(const MouseEvent &)>;

    WebRemoteSession(Dispatch dispatch, Clock *clock, QObject *parent = nullptr);
    ~WebRemoteSession() override;

    void handle(const WebRemoteMessage &message);
    // The browser has gone: a pending click is sent and a held button let go.
    void end();

    GestureEngine *engine() const { return m_engine.get(); }
    const AppSettings &settings() const { return m_settings; }

    // The keys the phone's keyboard tool sends for one typed character.
    static QList<MouseEvent> keyEventsFor(const QString &character);

signals:
    // The engine's feedback texts ("Left Click", "Drag Lock ✊", …) for the page.
    void feedback(const QString &text);

private:
    void sendMove(double dx, double dy) override;
    void sendClick(const QString &button) override;
    void sendButtonDown() override;
    void sendButtonUp() override;
    void sendScroll(double dx, double dy) override;
    void sendScrollEnd(double vx, double vy) override;
    void sendZoom(double delta) override;

    void typeText(const QString &text);

    Dispatch m_dispatch;
    AppSettings m_settings;
    std::unique_ptr<GestureEngine> m_engine;
    bool m_ended = false;
};

} // namespace tw
