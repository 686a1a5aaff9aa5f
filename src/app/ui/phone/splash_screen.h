#pragma once

#include <QWidget>
#include <functional>

class QVariantAnimation;

namespace tw {

class Clock;

// The phone's first page: the logo grows in with an elastic bounce, and after
// 1.5 s the page gives way to the connection screen (replaced, not pushed, so
// back never returns here).
class SplashAdScreen : public QWidget {
    Q_OBJECT
public:
    using ScreenFactory = std::function<QWidget *()>;

    static constexpr int logoMs = 900;
    static constexpr int showMs = 1500;
    static constexpr int fadeMs = 400;

    // next: what replaces the splash; a new ClientSettingsScreen when empty.
    explicit SplashAdScreen(ScreenFactory next = {}, Clock *clock = nullptr, QWidget *parent = nullptr);
    ~SplashAdScreen() override;

    // The animation's value through its curves.
    qreal logoScale() const;
    qreal logoOpacity() const;
    // Freezes the animation at t (0..1), for pictures of a given moment.
    void setProgress(qreal t);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void _advance();

    ScreenFactory m_next;
    QVariantAnimation *_logoController;
    QPixmap m_logo;
};

} // namespace tw
