#pragma once

#include <QColor>
#include <QWidget>

class QVariantAnimation;
class QVBoxLayout;

namespace tw {

// A modal sheet that slides up from the bottom of its host over a dimmed
// scrim. The scrim takes every touch and click meant for what lies below; a
// tap on it dismisses the sheet (unless made non-dismissible). Deletes itself
// once it has slid away.
class BottomSheet : public QWidget {
    Q_OBJECT
public:
    static constexpr int slideMs = 250;
    static constexpr int radius = 24;

    explicit BottomSheet(QWidget *host);

    // The sheet's column; add the content here before open().
    QVBoxLayout *column() const { return m_column; }
    void setContent(QWidget *content);
    void setBackground(const QColor &color);
    void setDismissible(bool dismissible) { m_dismissible = dismissible; }
    // Tallest the panel may get, as a share of the host's height.
    void setMaxHeightFactor(qreal factor);

    void open();
    // Slides away, then emits dismissed() and deletes itself.
    void dismiss();
    bool isOpen() const { return m_open; }
    QWidget *panel() const { return m_panel; }

signals:
    void dismissed();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void place();

    QWidget *m_host;
    QWidget *m_panel;
    QVBoxLayout *m_column;
    QVariantAnimation *m_slide;
    QColor m_background{0x1C, 0x1C, 0x2E};
    qreal m_progress = 0;
    qreal m_maxHeightFactor = 0.9;
    bool m_open = false;
    bool m_closing = false;
    bool m_dismissible = true;
    bool m_pressedOnScrim = false;
};

} // namespace tw
