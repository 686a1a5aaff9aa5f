#pragma once

#include "ui/phone/tools/tool_panel.h"

#include <QPushButton>
#include <memory>

class QTimer;

namespace tw {

// A large square button: icon above label; a tap, or a long press when the
// finger stays down for longPressMs.
class VolumeToolButton : public QPushButton {
    Q_OBJECT
public:
    static constexpr int longPressMs = 500;
    VolumeToolButton(const QString &icon, const QString &label, bool dark, QWidget *parent = nullptr);
    bool hasLongPress = true;

signals:
    void tapped();
    void longPressed();

private:
    QTimer *m_hold;
    bool m_longFired = false;
};

// Remote control for the desktop's volume and media keys.
class VolumeTool : public ToolPanel {
    Q_OBJECT
public:
    static constexpr int longPressSteps = 5;

    VolumeTool(ConnectionService &connection, std::function<void()> close, QWidget *parent = nullptr);
    VolumeTool(KeySender &sender, std::function<void()> close, QWidget *parent = nullptr);

    void _sendMedia(const QString &name);
    void _bumpVolume(int n);

private:
    void build();

    std::unique_ptr<KeySender> m_ownSender;
    KeySender &m_sender;
};

} // namespace tw
