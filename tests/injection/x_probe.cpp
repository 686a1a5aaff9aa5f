// A small window that reports the input it receives, one line per event on
// standard output, for tests that inject through a real X server.
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTextStream>
#include <QTimer>
#include <QWheelEvent>
#include <QWidget>
#include <cstdio>

namespace {

void say(const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

QString hex(quint64 v)
{
    return QStringLiteral("0x") + QString::number(v, 16);
}

class Probe : public QWidget {
public:
    explicit Probe(const QRect &geometry)
    {
        setWindowFlags(Qt::FramelessWindowHint);
        setGeometry(geometry);
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    void showEvent(QShowEvent *) override
    {
        QTimer::singleShot(50, this, [this] {
            activateWindow();
            setFocus();
            say(QStringLiteral("ready ") + QString::number(winId()));
        });
    }
    void mousePressEvent(QMouseEvent *e) override { button(QStringLiteral("press"), e); }
    void mouseReleaseEvent(QMouseEvent *e) override { button(QStringLiteral("release"), e); }
    void wheelEvent(QWheelEvent *e) override
    {
        say(QStringLiteral("wheel %1 %2").arg(e->angleDelta().x()).arg(e->angleDelta().y()));
    }
    void keyPressEvent(QKeyEvent *e) override { key(QStringLiteral("key"), e); }
    void keyReleaseEvent(QKeyEvent *e) override { key(QStringLiteral("keyup"), e); }

private:
    void button(const QString &what, QMouseEvent *e)
    {
        const QPoint p = e->globalPosition().toPoint();
        say(QStringLiteral("%1 %2 %3 %4").arg(what).arg(int(e->button())).arg(p.x()).arg(p.y()));
    }
    void key(const QString &what, QKeyEvent *e)
    {
        if (e->isAutoRepeat())
            return;
        // Text is printed as code points so that control characters stay on one line.
        QStringList text;
        for (char32_t c : e->text().toUcs4())
            text << QString::number(c, 16);
        say(QStringLiteral("%1 %2 mods=%3 text=%4")
                .arg(what, hex(e->key()), hex(e->modifiers().toInt()), text.join(QLatin1Char(','))));
    }
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    // Optional geometry: x y width height.
    const QStringList a = app.arguments();
    QRect geometry(0, 0, 600, 400);
    if (a.size() == 5)
        geometry = QRect(a[1].toInt(), a[2].toInt(), a[3].toInt(), a[4].toInt());
    Probe probe(geometry);
    probe.show();
    return app.exec();
}
