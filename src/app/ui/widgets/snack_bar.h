#pragma once

#include <QColor>
#include <QWidget>

class QLabel;
class QToolButton;

namespace tw {

class Clock;
class Timer;

// A floating message bar at the bottom of its host, shown for 2 seconds
// unless told otherwise.
class SnackBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int displayMs = 2000;
    // A duration that keeps the bar up until dismiss() or a tap on it.
    static constexpr int untilDismissed = 0;

    // Floats over host (and follows its size); the clock times the display.
    explicit SnackBar(QWidget *host, Clock *clock = nullptr);

    void showMessage(const QString &text, const QColor &background, int durationMs = displayMs);
    void dismiss();
    QString text() const;
    // Shown until dismissed: then it carries a close button.
    bool isSticky() const { return m_sticky; }
    QColor background() const { return m_background; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void place();

    QWidget *m_host;
    QLabel *m_label;
    QToolButton *m_close;
    bool m_sticky = false;
    QColor m_background;
    Timer *m_timer;
};

} // namespace tw
