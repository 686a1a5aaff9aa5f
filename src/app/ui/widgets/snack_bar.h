#pragma once

#include <QColor>
#include <QWidget>

class QLabel;

namespace tw {

class Clock;
class Timer;

// A floating message bar at the bottom of its host, shown for 2 seconds
// unless told otherwise.
class SnackBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int displayMs = 2000;

    // Floats over host (and follows its size); the clock times the display.
    explicit SnackBar(QWidget *host, Clock *clock = nullptr);

    void showMessage(const QString &text, const QColor &background, int durationMs = displayMs);
    QString text() const;
    QColor background() const { return m_background; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void place();

    QWidget *m_host;
    QLabel *m_label;
    QColor m_background;
    Timer *m_timer;
};

} // namespace tw
