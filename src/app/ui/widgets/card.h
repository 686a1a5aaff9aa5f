#pragma once

#include <QColor>
#include <QFrame>

class QLabel;
class QVBoxLayout;

namespace tw {

// A rounded surface with an optional hairline border, holding a column.
class Card : public QFrame {
    Q_OBJECT
public:
    explicit Card(QWidget *parent = nullptr);

    QVBoxLayout *column() const { return m_column; }
    void setColors(const QColor &background, const QColor &border);
    void setRadius(int radius);
    QColor background() const { return m_background; }
    QColor border() const { return m_border; }
    int radius() const { return m_radius; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QVBoxLayout *m_column;
    QColor m_background;
    QColor m_border;
    int m_radius = 16;
};

// Word-wrapped text of a card: its size in px, colour, and weight.
QLabel *cardText(const QString &text, int px, const QColor &color, bool bold = false);

} // namespace tw
