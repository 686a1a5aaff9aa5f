#pragma once

#include "ui/phone/tw_tool.h"
#include "ui/widgets/navigator.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class QTimer;
class QVariantAnimation;

namespace tw {

class Clock;
class ConnectionService;
class FadingLabel;
class FeedbackToast;
class GestureEngine;
class HintChip;
class MouseBarButton;
class TopBarButton;
class TrackpadSurface;
struct AppSettings;

// The full-screen page shown while the phone is connected: the touch surface
// driven by the gesture engine, the top bar, hints, mouse buttons, feedback
// toast, dim mode and the docked tool panel. Closes itself (closed()) when
// the user leaves or the connection is lost; the connection screen then pops
// it and disconnects.
class TrackpadScreen : public QWidget, public BackHandler {
    Q_OBJECT
public:
    // Builds the panel of a tool; close is the panel's close action.
    using ToolPanelFactory = std::function<QWidget *(TWTool, ConnectionService &, std::function<void()> close)>;

    static constexpr int feedbackFadeMs = 600;
    static constexpr int feedbackHoldMs = 500;
    static constexpr int barFadeMs = 300;
    static constexpr int leaveSettleMs = 250;
    static constexpr double bottomOpacity = 0.45;

    TrackpadScreen(AppSettings &settings, ConnectionService &connection,
                   Clock *clock = nullptr /* system clock when null */, QWidget *parent = nullptr);
    ~TrackpadScreen() override;

    bool handleBack() override; // runs _leave(), returns true

    // Panels come from the tool registry; a test may build its own instead.
    void setToolPanelFactory(ToolPanelFactory factory) { m_toolPanelFactory = std::move(factory); }
    // Puts the volume control's button in the top bar in place of the
    // placeholder (the screen takes ownership). Its popup belongs below
    // volumePopupAnchor(): top-right corner, 56 px down, 16 px in.
    void setVolumeButton(QWidget *button);
    QWidget *volumeButton() const { return m_volumeButton; }
    QPoint volumePopupAnchor() const;

    // The leave sequence: pending click or held button sent, system UI
    // restored, a short settle, then closed(). Runs once.
    void _leave();
    void _toggleDim();
    void _openToolbox();
    void _closeTool();
    void _showFeedback(const QString &text);
    // What picking a tool in the toolbox does: shows its panel.
    void openTool(TWTool tool);

    GestureEngine &engine() const { return *m_engine; }
    TrackpadSurface *surface() const { return m_surface; }
    bool isDimmed() const { return m_dimmed; }
    bool isLeaving() const { return m_leaving; }
    std::optional<TWTool> activeTool() const { return m_activeTool; }
    QWidget *toolPanel() const { return m_toolPanel; }
    QWidget *toolbox() const { return m_toolbox; }
    QString titleText() const;
    QString feedbackText() const;

signals:
    void closed(); // leave sequence finished (step 4): the connection screen pops the page and disconnects

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void _onConnectionChanged();
    void _log(const QString &message) const;
    void layoutChildren();
    void applyBarOpacity(double visible);
    void updateTitle();
    void closeToolbox();

    AppSettings &m_settings;
    ConnectionService &m_connection;
    Clock *m_clock;
    std::unique_ptr<GestureEngine> m_engine;

    TrackpadSurface *m_surface = nullptr;
    TopBarButton *m_back = nullptr;
    FadingLabel *m_title = nullptr;
    TopBarButton *m_toolboxButton = nullptr;
    QPointer<QWidget> m_volumeButton;
    TopBarButton *m_dimButton = nullptr;
    QList<HintChip *> m_chips;
    MouseBarButton *m_leftButton = nullptr;
    MouseBarButton *m_wheelButton = nullptr;
    MouseBarButton *m_rightButton = nullptr;
    FeedbackToast *m_toast = nullptr;
    QPointer<QWidget> m_toolPanel;
    QPointer<QWidget> m_toolbox;

    QVariantAnimation *m_feedbackAnimation = nullptr;
    QTimer *m_feedbackHold = nullptr;
    QVariantAnimation *m_barFade = nullptr;

    ToolPanelFactory m_toolPanelFactory;

    std::optional<TWTool> m_activeTool;
    bool m_dimmed = false;
    bool m_leaving = false;
    bool m_closed = false;
};

} // namespace tw
