// The trackpad painter rendered into images and read back pixel by pixel.
#include "ui/phone/trackpad_painter.h"

#include <QImage>
#include <QPainter>
#include <QtTest>

using namespace tw;

namespace {

using Input = TrackpadPainter::Input;
// A pixel exactly equal to this colour is one the painter left untouched.
const QColor kBackground(10, 10, 20);
// The phone-sized surface that every picture is rendered onto.
const QSize kSize(412, 915);

// Fills the image with background, then paints the whole picture. Tests that measure alpha pass
// Qt::transparent, so any alpha comes from the painter alone.
QImage render(const Input &in, const QColor &background = kBackground)
{
    QImage img(kSize, QImage::Format_ARGB32_Premultiplied);
    img.fill(background);
    QPainter p(&img);
    TrackpadPainter(in).paint(p, QSizeF(kSize));
    return img;
}

// Exact comparison, so even a faint antialiased edge counts as drawn.
bool isBackground(const QImage &img, QPoint at) { return img.pixelColor(at) == kBackground; }

// A one-finger trail across the upper part of the surface, fresh.
QList<GestureEngine::TrailPoint> trail(qint64 now)
{
    // Twenty points along y = 200, 15 px apart and 8 ms apart. The newest is (345, 200) stamped
    // now; the oldest is (60, 200) stamped now − 152.
    QList<GestureEngine::TrailPoint> points;
    for (int i = 0; i < 20; ++i)
        points.append({QPointF(60 + i * 15, 200), now - (19 - i) * 8});
    return points;
}

// Rows of column x whose alpha is at least threshold (0..255).
int opaqueRun(const QImage &img, int x, int yFrom, int yTo, int threshold)
{
    // Counts every row from yFrom to yTo inclusive, not just a contiguous run, so for a single
    // band it gives the band's width in that column.
    int count = 0;
    for (int y = yFrom; y <= yTo; ++y)
        if (qAlpha(img.pixel(x, y)) >= threshold)
            ++count;
    return count;
}

} // namespace

class TestTrackpadPainter : public QObject {
    Q_OBJECT

private slots:
    // A trail is expected while one finger is down or none is, just after the lift, but not with
    // two fingers.
    void trailOnlyWithOneFinger_data()
    {
        QTest::addColumn<int>("fingers");
        QTest::addColumn<bool>("trailDrawn");
        QTest::newRow("no finger (just lifted)") << 0 << true;
        QTest::newRow("one finger") << 1 << true;
        QTest::newRow("two fingers") << 2 << false;
    }
    void trailOnlyWithOneFinger()
    {
        QFETCH(int, fingers);
        QFETCH(bool, trailDrawn);
        // Grid off, so only the trail and the finger marks can differ from the background.
        Input in;
        in.showGrid = false;
        in.now = 5000;
        in.trail = trail(in.now);
        // Fingers far below the trail so their marks and ribbon stay clear of it.
        const QPointF spots[] = {{120, 700}, {300, 700}};
        // Pointer ids start at 1.
        for (int i = 0; i < fingers; ++i)
            in.pointers.append({i + 1, spots[i]});
        const QImage img = render(in);
        // Between trail points, on the segment line; and on the newest hexagon.
        for (QPoint at : {QPoint(67, 200), QPoint(180, 200), QPoint(345, 200)})
            QCOMPARE(!isBackground(img, at), trailDrawn);
        // A trail pixel is cyan-dominated, never the background.
        if (trailDrawn) {
            // (345, 200) is the newest trail point, where the hexagon sits.
            const QColor c = img.pixelColor(345, 200);
            QVERIFY2(c.blue() > 100 && c.green() > 60, qPrintable(c.name()));
        }
    }

    void noFingerMarksWhileEdgeScrolling_data()
    {
        QTest::addColumn<bool>("edgeScroll");
        QTest::newRow("edge scroll") << true;
        QTest::newRow("normal") << false;
    }
    // The pointer sits near the right edge at (390, 500). With edge scrolling on, its centre and
    // the points 6 px right and 20 px above stay background; without it they are painted.
    void noFingerMarksWhileEdgeScrolling()
    {
        QFETCH(bool, edgeScroll);
        Input in;
        in.showGrid = false;
        in.edgeScrollActive = edgeScroll;
        in.pointers = {{7, QPointF(390, 500)}};
        const QImage img = render(in);
        for (QPoint at : {QPoint(390, 500), QPoint(396, 500), QPoint(390, 480)})
            QCOMPARE(isBackground(img, at), edgeScroll);
        if (!edgeScroll) {
            // The dot's centre is near white.
            QVERIFY(qGray(img.pixel(390, 500)) > 200); // the white dot
        }
    }

    void dragLockFrameAndMarkColour_data()
    {
        QTest::addColumn<bool>("locked");
        QTest::newRow("drag locked") << true;
        QTest::newRow("not locked") << false;
    }
    // One pointer at (200, 450). The frame appears only when drag locked, and its colour is
    // checked for red dominance; the mark is red when locked and blue otherwise.
    void dragLockFrameAndMarkColour()
    {
        QFETCH(bool, locked);
        Input in;
        in.showGrid = false;
        in.dragLocked = locked;
        in.pointers = {{1, QPointF(200, 450)}};
        const QImage img = render(in);

        // The frame: 3 px around x = 4 on the left edge, y = 4 at the top, and
        // the far edges; nothing outside it.
        const QList<QPoint> frame{{4, 300}, {200, 4}, {kSize.width() - 5, 300}, {200, kSize.height() - 5}};
        for (QPoint at : frame) {
            if (!locked) {
                QVERIFY2(isBackground(img, at), qPrintable(img.pixelColor(at).name()));
                continue;
            }
            const QColor c = img.pixelColor(at);
            QVERIFY2(c.red() > 90 && c.red() > 2 * c.blue() && c.red() > c.green(), qPrintable(c.name()));
        }
        // The frame reaches neither the outermost column nor x = 10.
        QVERIFY(isBackground(img, {0, 300}));
        QVERIFY(isBackground(img, {10, 300}));

        // The mark's inner circle (radius 9) beside the white dot.
        const QColor mark = img.pixelColor(206, 450);
        if (locked)
            QVERIFY2(mark.red() > 200 && mark.blue() < 90, qPrintable(mark.name()));
        else
            QVERIFY2(mark.blue() > 200 && mark.red() < 120, qPrintable(mark.name()));
        // The faint outer ring (radius 28) carries the same hue.
        const QColor ring = img.pixelColor(222, 450);
        QVERIFY(ring != kBackground);
        QCOMPARE(ring.red() > ring.blue(), locked);
    }

    // The further apart the fingers, the thinner the band: 30 px gives 25, 100 gives 20, 300 gives
    // 10.
    void ribbonBandWidth_data()
    {
        QTest::addColumn<double>("apart");
        QTest::addColumn<double>("width");
        QTest::newRow("30 px apart") << 30.0 << 25.0;
        QTest::newRow("100 px apart") << 100.0 << 20.0;
        QTest::newRow("300 px apart") << 300.0 << 10.0;
    }
    // The fingers lie on y = 450, symmetric about x = 206, so the band crosses that column at its
    // middle. Edge scrolling keeps finger marks out, so only the band is measured.
    void ribbonBandWidth()
    {
        QFETCH(double, apart);
        QFETCH(double, width);
        Input in;
        in.showGrid = false;
        in.edgeScrollActive = true; // no finger marks over the band
        const double cx = 206, cy = 450;
        in.pointers = {{1, QPointF(cx - apart / 2, cy)}, {2, QPointF(cx + apart / 2, cy)}};
        const QImage img = render(in, Qt::transparent);
        // Half of the band's own opacity at its middle (cyan 0.7 → purple 0.5 at 0.6).
        const int halfBand = int(std::lround(0.5 * (0.7 - 0.2 * (0.5 / 0.6)) * 255));
        // Column 206 is scanned from y = 410 to y = 490, 81 rows in all; widths are allowed to be
        // off by up to 1.5 px.
        const int run = opaqueRun(img, int(cx), int(cy) - 40, int(cy) + 40, halfBand);
        QVERIFY2(std::abs(run - width) <= 1.5, qPrintable(QStringLiteral("band %1 px wide").arg(run)));
        // Turned by 90°, the band keeps its width.
        Input turned = in;
        turned.pointers = {{1, QPointF(cx, cy - apart / 2)}, {2, QPointF(cx, cy + apart / 2)}};
        const QImage upright = render(turned, Qt::transparent);
        int across = 0;
        for (int x = int(cx) - 40; x <= int(cx) + 40; ++x)
            if (qAlpha(upright.pixel(x, int(cy))) >= halfBand)
                ++across;
        QVERIFY2(std::abs(across - width) <= 1.5, qPrintable(QStringLiteral("upright band %1 px wide").arg(across)));
    }

    // Ten finger pairs, 100 and 300 apart, rising from y = 700 to y = 592. x = 200 is their
    // midpoint; y = 694 lies by the oldest pair and y = 598 by the newest.
    void ribbonHistoryFadesTowardsTheNewest()
    {
        Input in;
        in.showGrid = false;
        // Two fingers drawn upwards, 10 steps of 12 px.
        for (int i = 0; i < 10; ++i)
            in.ribbonHistory.append({QPointF(100, 700 - i * 12), QPointF(300, 700 - i * 12)});
        const QImage img = render(in, Qt::transparent);
        const int oldest = qAlpha(img.pixel(200, 694));
        const int newest = qAlpha(img.pixel(200, 598));
        QVERIFY2(oldest > newest && newest > 0, qPrintable(QStringLiteral("%1 vs %2").arg(oldest).arg(newest)));
        QVERIFY(qAlpha(img.pixel(200, 760)) == 0); // nothing beyond the band
    }

    // The surface repaints only the union of two pictures' touch regions, so
    // a pixel drawn outside its picture's region would stay on screen.
    void touchesStayInsideTheirRegion_data()
    {
        // Each row switches on one source of touch drawing: trail, marks, drag-lock frame, live
        // ribbon, ribbon history, or edge scrolling with marks suppressed.
        QTest::addColumn<int>("fingers");
        QTest::addColumn<bool>("dragLocked");
        QTest::addColumn<bool>("edgeScroll");
        QTest::addColumn<bool>("ribbon");
        QTest::newRow("trail and one mark") << 1 << false << false << false;
        QTest::newRow("trail after the lift") << 0 << false << false << false;
        QTest::newRow("drag lock frame") << 1 << true << false << false;
        QTest::newRow("two fingers, live ribbon") << 2 << false << false << false;
        QTest::newRow("two fingers with ribbon history") << 2 << false << false << true;
        QTest::newRow("edge scroll: no marks") << 1 << false << true << false;
    }
    void touchesStayInsideTheirRegion()
    {
        QFETCH(int, fingers);
        QFETCH(bool, dragLocked);
        QFETCH(bool, edgeScroll);
        QFETCH(bool, ribbon);
        Input in;
        in.now = 10000;
        in.trail = trail(in.now);
        // Near the corner too, where the frame and the marks meet the edges.
        const QList<QPointF> at{{30, 40}, {380, 860}};
        for (int i = 0; i < fingers; ++i)
            in.pointers.append({i + 1, at[i]});
        in.dragLocked = dragLocked;
        in.edgeScrollActive = edgeScroll;
        if (ribbon)
            for (int i = 0; i < 10; ++i)
                in.ribbonHistory.append({QPointF(100 + 3 * i, 500 - 20 * i), QPointF(300 - 5 * i, 520 - 20 * i)});
        // The same painter instance gives both the drawing and the region, so both are computed
        // from one input.
        const TrackpadPainter painter(in);

        QImage img(kSize, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        {
            QPainter p(&img);
            painter.paintTouches(p, QSizeF(kSize));
        }
        const QRegion region = painter.touchRegion(QSizeF(kSize));
        // Every pixel with nonzero alpha must lie inside the reported region.
        int drawn = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if (qAlpha(img.pixel(x, y)) != 0) {
                    ++drawn;
                    QVERIFY2(region.contains(QPoint(x, y)), qPrintable(QStringLiteral("(%1, %2) drawn outside").arg(x).arg(y)));
                }
        // Guards against an empty picture passing the check above by default.
        QVERIFY(drawn > 0);
        // And the region is not simply everything.
        QVERIFY(!(QRegion(QRect(QPoint(), kSize)) - region).isEmpty());
    }

    // With the pointer on the newest trail point and drag lock on, the trail, mark and frame
    // overlap. Painting the backdrop and then the touches must match a single full paint pixel for
    // pixel.
    void backdropAndTouchesMakeTheWholePicture()
    {
        Input in;
        in.now = 10000;
        in.trail = trail(in.now);
        in.pointers = {{1, in.trail.last().position}};
        in.dragLocked = true;
        const QImage whole = render(in);
        QImage split(kSize, QImage::Format_ARGB32_Premultiplied);
        split.fill(kBackground);
        {
            QPainter p(&split);
            TrackpadPainter(in).paintBackdrop(p, QSizeF(kSize));
            TrackpadPainter(in).paintTouches(p, QSizeF(kSize));
        }
        QCOMPARE(split, whole);
    }

    // The grid puts a line at x = 40 and one at y = 80, and leaves x = 41 and x = 20 clear; with
    // the grid off, x = 40 is clear too.
    void gridAndBoundary()
    {
        Input in;
        in.showGrid = true;
        const QImage grid = render(in);
        QVERIFY(!isBackground(grid, {40, 333}));
        QVERIFY(!isBackground(grid, {333, 80}));
        QVERIFY(isBackground(grid, {41, 333}));
        QVERIFY(isBackground(grid, {20, 333}));
        in.showGrid = false;
        QVERIFY(isBackground(render(in), {40, 333}));

        // The boundary painter alone: the line at W − 40 and its glow at W − 48 are drawn, W − 60
        // stays clear, and the strip runs only between y = 80 and H − 170.
        QImage strip(kSize, QImage::Format_ARGB32_Premultiplied);
        strip.fill(kBackground);
        {
            QPainter p(&strip);
            SideScrollBoundaryPainter().paint(p, QSizeF(kSize));
        }
        QVERIFY(!isBackground(strip, {kSize.width() - 40, 400}));  // the line
        QVERIFY(!isBackground(strip, {kSize.width() - 48, 400}));  // the glow band
        QVERIFY(isBackground(strip, {kSize.width() - 60, 400}));
        QVERIFY(isBackground(strip, {kSize.width() - 40, 60}));    // above y = 80
        QVERIFY(isBackground(strip, {kSize.width() - 40, kSize.height() - 150})); // below H − 170
    }
};

QTEST_MAIN(TestTrackpadPainter)
#include "tst_trackpad_painter.moc"
