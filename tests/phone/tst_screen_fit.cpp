// Every screen a person meets, at the sizes of a small phone (360 × 640), a
// large phone (412 × 915) and a small desktop window (800 × 600): no control
// may leave its parent, no label may be cut, no slider thumb may be clipped.
// Widgets are found by name or text; the checks compare each widget's
// geometry with its parent's and its text's width with its own.
// With TW_SHOT_DIR set, every state is also written there as a PNG.
#include "fake_clock.h"
#include "loopback_desktop.h"
#include "test_helpers.h"
#include "../ui/fake_desktop_session.h"
#include "../ui/fake_tray.h"
#include "desktop/tray_service.h"
#include "phone/sound_control.h"
#include "platform/preferences_store.h"
#include "platform/window_manager.h"
#include "ui/desktop/main.h"
#include "ui/desktop/server_screen.h"
#include "ui/phone/connection_cards.h"
#include "ui/phone/connection_screen.h"
#include "ui/phone/trackpad_controls.h"
#include "ui/phone/trackpad_screen.h"
#include "ui/phone/tw_tool.h"
#include "ui/tarnwick_app.h"
#include "ui/widgets/app_dialog.h"
#include "ui/widgets/navigator.h"
#include "ui/widgets/snack_bar.h"

#include <QAbstractScrollArea>
#include <QComboBox>
#include <QVBoxLayout>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QStyleOptionSlider>
#include <QTextDocument>
#include <QToolButton>
#include <QtTest>
#include <QWheelEvent>
#include <qcoro/qcorotask.h>

using namespace tw;
using namespace tw::test;

namespace {

// Sum of the absolute red, green and blue differences, 0 to 765; alpha is ignored. Example:
// (255,0,0) against (200,10,0) gives 55 + 10 + 0 = 65.
int distance(const QColor &a, const QColor &b)
{
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

// Builds a readable name for problem lines: the class name, then the object name and, for labels
// and buttons, up to 40 characters of their text in quotes, e.g. QPushButton connectButton
// "Connect".
QString describe(const QWidget *w)
{
    QString name = w->objectName();
    if (auto *l = qobject_cast<const QLabel *>(w))
        name += QStringLiteral(" \"%1\"").arg(l->text().left(40));
    else if (auto *b = qobject_cast<const QAbstractButton *>(w))
        name += QStringLiteral(" \"%1\"").arg(b->text().left(40));
    // With neither an object name nor text, only the class name is returned.
    return QStringLiteral("%1%2").arg(QString::fromLatin1(w->metaObject()->className()), name.isEmpty() ? QString() : QStringLiteral(" ") + name);
}

// Walks the ancestors up to the root. QScrollArea is exempt because its content is the app's own
// widgets, which must be checked; any other scroll area, line edit, combo box or slider marks
// everything inside it as skipped.
bool insideOpaqueControl(const QWidget *w, const QWidget *root)
{
    // The inner parts of text fields, combo boxes and scroll bars are the
    // style's business.
    for (const QWidget *p = w->parentWidget(); p && p != root; p = p->parentWidget())
        if (qobject_cast<const QLineEdit *>(p) || qobject_cast<const QComboBox *>(p)
            || qobject_cast<const QAbstractSlider *>(p)
            || (qobject_cast<const QAbstractScrollArea *>(p) && !qobject_cast<const QScrollArea *>(p)))
            return true;
    return false;
}

// The scroll area whose viewport holds w directly, if any.
const QScrollArea *scrolledBy(const QWidget *w)
{
    // Only a direct child of the viewport counts; deeper descendants get nullptr and are checked
    // against their own parent.
    const QWidget *viewport = w->parentWidget();
    if (!viewport)
        return nullptr;
    auto *area = qobject_cast<const QScrollArea *>(viewport->parentWidget());
    return area && area->viewport() == viewport ? area : nullptr;
}

// Rich text is laid out in a QTextDocument with zero margin, so its ideal width compares directly
// with the label's contents rect; plain text gives its widest line, e.g. "ab\ncdef" measures
// "cdef".
qreal textWidth(const QLabel *label)
{
    const QString text = label->text();
    if (label->textFormat() == Qt::RichText
        || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(text))) {
        QTextDocument doc;
        doc.setDefaultFont(label->font());
        doc.setDocumentMargin(0);
        doc.setHtml(text);
        return doc.idealWidth();
    }
    qreal widest = 0;
    for (const QString &line : text.split(QLatin1Char('\n')))
        widest = std::max(widest, QFontMetricsF(label->font()).horizontalAdvance(line));
    return widest;
}

// Everything that does not fit, one line each.
QStringList misfits(QWidget *root)
{
    QStringList out;
    // Every descendant is checked, not only direct children, so a misfit anywhere in the tree is
    // found.
    QList<QWidget *> all = root->findChildren<QWidget *>();
    for (QWidget *w : all) {
        // Hidden widgets, separate windows (they have their own geometry), and the inner parts of
        // styled controls are skipped.
        if (!w->isVisibleTo(root) || w->isWindow() || insideOpaqueControl(w, root))
            continue;
        QWidget *parent = w->parentWidget();
        // Scroll bars and direct children of any scroll area, such as its viewport, belong to the
        // area's own layout.
        if (qobject_cast<QScrollBar *>(w) || (qobject_cast<QAbstractScrollArea *>(parent)))
            continue; // the scroll area's own viewport and bars
        const QRect g = w->geometry();
        // Only the width of scrolled content is checked. Example: content 380 px wide in a 360 px
        // viewport is reported.
        if (const QScrollArea *area = scrolledBy(w)) {
            // Scrolled content may be taller than the view, never wider.
            if (g.width() > area->viewport()->width())
                out << QStringLiteral("%1 is %2 px wide in a %3 px view").arg(describe(w)).arg(g.width()).arg(area->viewport()->width());
        } else if (!parent->rect().contains(g)) {
            // Any other widget must lie wholly within its parent's rect: a child at (300,10 80×20)
            // in a 360 px wide parent ends at x 379 and is reported.
            out << QStringLiteral("%1 at (%2,%3 %4×%5) leaves %6 (%7×%8)")
                       .arg(describe(w)).arg(g.x()).arg(g.y()).arg(g.width()).arg(g.height())
                       .arg(describe(parent)).arg(parent->width()).arg(parent->height());
        }
        // The pixmap test reads as (!isNull()) == false, so only labels with text and without a
        // pixmap are measured.
        if (auto *label = qobject_cast<QLabel *>(w); label && !label->text().isEmpty() && !label->pixmap().isNull() == false) {
            const QRect box = label->contentsRect();
            if (label->wordWrap()) {
                // A wrapped label needs enough height for its text at its current width, with 1 px
                // of slack.
                if (label->heightForWidth(label->width()) > label->height() + 1)
                    out << QStringLiteral("%1 needs %2 px of height, has %3").arg(describe(label)).arg(label->heightForWidth(label->width())).arg(label->height());
            } else if (textWidth(label) > box.width() + 0.5) {
                // An unwrapped label gets 0.5 px of slack, since text widths are fractional.
                out << QStringLiteral("%1 needs %2 px, has %3").arg(describe(label)).arg(textWidth(label)).arg(box.width());
            }
        }
        if (auto *button = qobject_cast<QPushButton *>(w); button && !button->text().isEmpty()) {
            const QSize need = button->sizeHint();
            // A button with text must be at least as wide as its size hint; its height may fall up
            // to 2 px short.
            if (button->width() < need.width() || button->height() < need.height() - 2)
                out << QStringLiteral("%1 is %2×%3, its text needs %4×%5").arg(describe(button)).arg(button->width()).arg(button->height()).arg(need.width()).arg(need.height());
        }
        // The icon is rendered at its icon size and scale 1.0, and the rightmost column holding
        // any non-transparent pixel is found; at least 6 clear columns must follow it. Example: a
        // 24 px icon inked up to column 19 has 24 - 1 - 19 = 4 clear and is reported.
        if (auto *button = qobject_cast<QPushButton *>(w); button && !button->text().isEmpty() && !button->icon().isNull()) {
            // The icon keeps clear of the text beside it.
            const QImage icon = button->icon().pixmap(button->iconSize(), 1.0).toImage();
            int right = -1;
            for (int x = 0; x < icon.width(); ++x)
                for (int y = 0; y < icon.height(); ++y)
                    if (qAlpha(icon.pixel(x, y)) > 0)
                        right = x;
            // A fully transparent icon leaves right at -1 and is not reported.
            if (right >= 0 && icon.width() - 1 - right < 6)
                out << QStringLiteral("%1: icon touches its text (%2 px clear)").arg(describe(button)).arg(icon.width() - 1 - right);
        }
        if (auto *slider = qobject_cast<QSlider *>(w)) {
            // The style option is filled by hand from the slider's own values, so the style
            // computes the handle rect as it would when painting.
            QStyleOptionSlider opt;
            opt.initFrom(slider);
            opt.orientation = slider->orientation();
            opt.minimum = slider->minimum();
            opt.maximum = slider->maximum();
            opt.sliderPosition = slider->value();
            opt.sliderValue = slider->value();
            opt.subControls = QStyle::SC_All;
            const QRect handle = slider->style()->subControlRect(QStyle::CC_Slider, &opt, QStyle::SC_SliderHandle, slider);
            if (!slider->rect().contains(handle))
                out << QStringLiteral("%1 (%2×%3) cuts its thumb (%4,%5 %6×%7)").arg(describe(slider)).arg(slider->width()).arg(slider->height())
                           .arg(handle.x()).arg(handle.y()).arg(handle.width()).arg(handle.height());
            // A style sheet may draw the thumb bigger than that rect: a thumb
            // cut by the slider's own edge shows its colour in the first or
            // last row of the picture.
            const QImage picture = slider->grab().toImage();
            // The colour is sampled in the handle's centre column, clamped into the picture, and
            // at mid-height; then the top and bottom rows of that column are compared with it, so
            // one slider can give two lines.
            const int x = std::clamp(handle.center().x(), 0, picture.width() - 1);
            const QColor thumb = picture.pixelColor(x, picture.height() / 2);
            for (int row : {0, picture.height() - 1})
                if (distance(picture.pixelColor(x, row), thumb) < 40 && thumb.alpha() > 0)
                    out << QStringLiteral("%1 (%2 px high) cuts its thumb at its edge").arg(describe(slider)).arg(slider->height());
        }
        if (auto *chip = qobject_cast<HintChip *>(w)) {
            // The chips keep off the screen's edges.
            const QRect onScreen(chip->mapTo(root, QPoint(0, 0)), chip->size());
            // Chips need 6 px of room on the left and right edges of the root; their vertical
            // position is not checked here.
            if (!root->rect().adjusted(6, 0, -6, 0).contains(onScreen))
                out << QStringLiteral("hint chip at %1..%2 touches the screen edge").arg(onScreen.left()).arg(onScreen.right());
        }
        // A chip narrower than its size hint cuts its text.
        if (auto *chip = qobject_cast<HintChip *>(w); chip && chip->width() < chip->sizeHint().width())
            out << QStringLiteral("hint chip is %1 px, its text needs %2").arg(chip->width()).arg(chip->sizeHint().width());
        if (auto *tile = qobject_cast<ServerTile *>(w)) {
            // The address line is measured at a 12 px font against the tile's width less 28 px.
            QFont f = tile->font();
            f.setPixelSize(12);
            if (QFontMetrics(f).horizontalAdvance(tile->addressLine()) > tile->width() - 28)
                out << QStringLiteral("tile cuts its address %1").arg(tile->addressLine());
            // When a state line is shown, its rect must start at x 58 or later and lie inside the
            // tile.
            if (!tile->stateLine().isEmpty() && (tile->stateRect().left() < 54 + 4 || !tile->rect().contains(tile->stateRect())))
                out << QStringLiteral("tile's state pill does not fit beside the badge: %1").arg(tile->width());
        }
    }
    return out;
}

// The audio card's outside world: an ffmpeg and two devices, no processes.
void fakeAudio(ServerScreen::Dependencies &d)
{
    // The ffmpeg lookup always succeeds with a fixed path, and the device listing returns the same
    // two entries, so the audio card gets a fixed list.
    d.audio.findFfmpeg = []() -> QCoro::Task<std::optional<QString>> { co_return QStringLiteral("/usr/bin/ffmpeg"); };
    d.audio.listDevices = [](QString) -> QCoro::Task<AudioDeviceListing> {
        AudioDeviceListing l;
        l.devices = {{QStringLiteral("Monitor of Built-in Audio Analog Stereo"), true, QStringLiteral("out.monitor")},
                     {QStringLiteral("Built-in Microphone"), false, QStringLiteral("in.mic")}};
        co_return l;
    };
    // The guide closes at once through its closed callback, so anything waiting for it carries on.
    d.audio.openGuide = [](QWidget *, std::function<void()>, std::function<void()> closed) { closed(); };
}

// A SoundControl whose connect and disconnect hooks do nothing; initTestCase installs it for the
// whole run.
struct NoSound : SoundControl {
    void onConnected(const QString &, const QByteArray &) override {}
    void onDisconnected() override {}
};

// Each size becomes one data row through sizes_data.
const QList<QSize> sizes = {{360, 640}, {412, 915}, {800, 600}};

// Pixels of the picture in the glyph's colour that stand out from the
// button's fill (its most common colour: a thin glyph covers little).
int pixelsLike(const QImage &image, const QColor &colour)
{
    // The fill is the most frequent exact colour; only a strictly higher count replaces the
    // current choice.
    QHash<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb most = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > counts.value(most))
            most = it.key();
    const QColor fill = QColor::fromRgb(most);
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // A pixel counts when it is within 40 of the glyph colour and more than 90 from the
            // fill, so the anti-aliased edges blended into the fill drop out.
            if (distance(c, colour) < 40 && distance(c, fill) > 90)
                ++n;
        }
    return n;
}

// The glyph pixels of a button at rest and with the pointer on it.
QPair<int, int> glyphAtRestAndHovered(QWidget *window, QAbstractButton *button, const QColor &glyph)
{
    // The pointer is parked in the window's corner to take it off the button; the wait's result is
    // not checked.
    QTest::mouseMove(window, QPoint(1, 1));
    QTest::qWaitFor([button] { return !button->underMouse(); }, 2000);
    // The picture is taken from the window, not the button, so backgrounds and hover effects
    // painted by the parents show too.
    const auto seen = [window, button] {
        return window->grab(QRect(button->mapTo(window, QPoint(0, 0)), button->size())).toImage();
    };
    const QImage restImage = seen();
    const int rest = pixelsLike(restImage, glyph);
    if (const QString dir = qEnvironmentVariable("TW_SHOT_DIR"); !dir.isEmpty())
        restImage.save(QDir(dir).filePath(button->objectName() + QStringLiteral("_rest.png")));
    QTest::mouseMove(button, button->rect().center());
    // If the button never reports the pointer over it, hovered is -1, which the callers' checks
    // treat as a failure.
    if (!QTest::qWaitFor([button] { return button->underMouse(); }, 2000))
        return {rest, -1};
    // The repaint brings the hover look into the picture before it is grabbed.
    button->repaint();
    const QImage hoveredImage = seen();
    const int hovered = pixelsLike(hoveredImage, glyph);
    if (const QString dir = qEnvironmentVariable("TW_SHOT_DIR"); !dir.isEmpty()) {
        hoveredImage.save(QDir(dir).filePath(button->objectName() + QStringLiteral("_hovered.png")));
    }
    return {rest, hovered};
}

// For example "360x640", used as the row tag and as the start of the file names.
QString sizeName(const QSize &s) { return QStringLiteral("%1x%2").arg(s.width()).arg(s.height()); }

} // namespace

class TestScreenFit : public QObject {
    Q_OBJECT

    NoSound sound;
    // From TW_SHOT_DIR; when empty, no pictures are written.
    QString shotDir;

    // Settles the layout at this size, writes the picture when asked, and
    // returns what does not fit.
    QStringList look(QWidget *window, const QString &name)
    {
        // Word-wrapped labels settle over a few layout passes.
        for (int pass = 0; pass < 4; ++pass) {
            // Each pass delivers pending layout requests and then the events they cause, so
            // wrapped labels can resize after their width changes.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            QCoreApplication::processEvents();
        }
        if (!shotDir.isEmpty())
            window->grab().save(QDir(shotDir).filePath(name + QStringLiteral(".png")));
        QStringList found = misfits(window);
        for (QString &line : found)
            line.prepend(name + QStringLiteral(": "));
        return found;
    }

private slots:
    void initTestCase()
    {
        // The sound instance is installed before any screen exists and is cleared in
        // cleanupTestCase, so nothing keeps a pointer to this member afterwards.
        SoundControl::setInstance(&sound);
        shotDir = qEnvironmentVariable("TW_SHOT_DIR");
        if (!shotDir.isEmpty())
            QDir().mkpath(shotDir);
    }
    void cleanupTestCase() { SoundControl::setInstance(nullptr); }

    void sizes_data()
    {
        QTest::addColumn<QSize>("size");
        for (const QSize &s : sizes)
            QTest::newRow(qPrintable(sizeName(s))) << s;
    }

    void phoneScreensFit_data() { sizes_data(); }
    void phoneScreensFit()
    {
        QFETCH(QSize, size);
        const QString tag = sizeName(size);
        LoopbackDesktop desktop(QStringLiteral("studio-pc"));
        MemoryPreferencesStore prefs;
        // Two saved addresses, one of them also the last used, fill the connection screen's
        // history.
        prefs.setValue(QStringLiteral("saved_ips"), QStringList{"192.168.100.200", "10.91.0.1"});
        prefs.setValue(QStringLiteral("last_ip"), QStringLiteral("192.168.100.200"));
        FakeClock clock;
        ClientSettingsScreen::Dependencies deps;
        deps.preferences = &prefs;
        deps.clock = &clock;
        deps.connection = desktop.phoneOptions(&clock, &prefs);
        // A free probe port, no interfaces and a loopback broadcast keep discovery on this
        // machine.
        deps.discovery.probePort = freePort();
        deps.discovery.interfaceAddresses = [](QString *) { return std::optional<QList<QHostAddress>>(QList<QHostAddress>{}); };
        deps.discovery.limitedBroadcast = QStringLiteral("127.0.0.1");
        ClientSettingsScreen *screen = nullptr;
        // The factory stores the pointer it creates, so the test can reach the screen the app
        // builds.
        TarnwickApp app(true, [&] { return screen = new ClientSettingsScreen(deps); });
        app.resize(size);
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        QStringList problems;

        problems << look(&app, tag + QStringLiteral("_connection_searching"));

        // Two desktops, one with a long address whose server does not run.
        auto *grid = screen->findChild<ServerGrid *>(QStringLiteral("serverGrid"));
        DiscoveredServer a;
        a.id = QStringLiteral("studio@10.91.0.1");
        a.name = QStringLiteral("studio-workstation");
        a.address = QStringLiteral("10.91.0.1");
        a.running = false;
        DiscoveredServer b = a;
        b.id = QStringLiteral("den@192.168.100.200");
        b.name = QStringLiteral("den");
        b.address = QStringLiteral("192.168.100.200");
        b.running = true;
        // Shown as the screen would show them (a redraw would put the search back).
        screen->findChild<QPushButton *>(QStringLiteral("manualLink"))->click();
        grid->setServers({a, b});
        grid->show();
        screen->findChild<QWidget *>(QStringLiteral("searchingBlock"))->hide();
        problems << look(&app, tag + QStringLiteral("_connection_found"));

        auto *scroll = screen->findChild<QScrollArea *>(QStringLiteral("connectionScroll"));
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        problems << look(&app, tag + QStringLiteral("_connection_bottom"));
        // Scrolling back to the top lets the later states start from the top.
        scroll->verticalScrollBar()->setValue(0);

        // A long error stays on screen.
        screen->addressField()->setText(QStringLiteral("999.1.2"));
        screen->findChild<QPushButton *>(QStringLiteral("connectButton"))->click();
        auto *snack = screen->findChild<SnackBar *>();
        QVERIFY(snack->isVisible());
        problems << look(&app, tag + QStringLiteral("_connection_error"));

        // The trackpad on top, with each of its overlays.
        screen->addressField()->setText(QStringLiteral("127.0.0.1"));
        screen->findChild<QPushButton *>(QStringLiteral("connectButton"))->click();
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<TrackpadScreen *>(app.navigator()->current()), 10000);
        auto *pad = qobject_cast<TrackpadScreen *>(app.navigator()->current());
        problems << look(&app, tag + QStringLiteral("_trackpad"));

        auto *volume = pad->findChild<QWidget *>(QStringLiteral("volumeButton"));
        QTest::mouseClick(volume, Qt::LeftButton);
        QTRY_VERIFY(pad->findChild<QWidget *>(QStringLiteral("volumePopup"))
                    && pad->findChild<QWidget *>(QStringLiteral("volumePopup"))->isVisible());
        problems << look(&app, tag + QStringLiteral("_trackpad_volume_popup"));
        // A second click closes the popup so it does not lie over the tool panels.
        QTest::mouseClick(volume, Qt::LeftButton);

        const QList<QPair<TWTool, QString>> tools = {{TWTool::systemKeyboard, QStringLiteral("keyboard")},
                                                     {TWTool::volume, QStringLiteral("volume_tool")}};
        // Each tool is opened, measured and closed, and the loop waits for the panel to go before
        // opening the next.
        for (const auto &[tool, name] : tools) {
            pad->openTool(tool);
            QTRY_VERIFY(pad->toolPanel() && pad->toolPanel()->isVisible());
            problems << look(&app, tag + QStringLiteral("_trackpad_") + name);
            pad->findChild<QAbstractButton *>(QStringLiteral("toolCloseButton"))->click();
            QTRY_VERIFY(!pad->toolPanel());
        }
        // Every function key can be reached at every size.
        pad->openTool(TWTool::systemKeyboard);
        QTRY_VERIFY(pad->toolPanel());
        look(&app, QString());
        for (int n = 1; n <= 12; ++n) {
            auto *key = pad->toolPanel()->findChild<QPushButton *>(QStringLiteral("key_F%1").arg(n));
            QVERIFY(key);
            const QRect onScreen(key->mapTo(&app, QPoint(0, 0)), key->size());
            // Each key is checked against the whole window of this size, not against its parent.
            if (!QRect(QPoint(0, 0), size).contains(onScreen))
                problems << QStringLiteral("%1: F%2 off the screen at %3,%4").arg(tag).arg(n).arg(onScreen.x()).arg(onScreen.y());
        }

        // Problems from every state are collected first, so one failure lists each misfit.
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    }

    void iconsStayVisibleUnderThePointer()
    {
        // The phone's refresh button.
        {
            MemoryPreferencesStore prefs;
            ClientSettingsScreen::Dependencies deps;
            deps.preferences = &prefs;
            deps.discovery.probePort = freePort();
            deps.discovery.interfaceAddresses = [](QString *) { return std::optional<QList<QHostAddress>>(QList<QHostAddress>{}); };
            deps.discovery.limitedBroadcast = QStringLiteral("127.0.0.1");
            TarnwickApp app(true, [&] { return new ClientSettingsScreen(deps); });
            app.resize(412, 915);
            app.show();
            QVERIFY(QTest::qWaitForWindowExposed(&app));
            auto *refresh = app.findChild<QToolButton *>(QStringLiteral("refreshDiscovery"));
            const auto [rest, hovered] = glyphAtRestAndHovered(&app, refresh, phoneColors::cyan);
            // There must be more than 20 glyph pixels at rest, and hover must have registered.
            QVERIFY2(rest > 20 && hovered >= 0, qPrintable(QStringLiteral("%1 at rest, %2 hovered").arg(rest).arg(hovered)));
            // Hovered must keep at least 80 % of the pixels at rest: with 100 at rest, 80 hovered
            // passes and 79 fails.
            QVERIFY2(hovered * 10 >= rest * 8, qPrintable(QStringLiteral("%1 at rest, %2 hovered").arg(rest).arg(hovered)));
        }
        // The desktop's copy-address button.
        {
            FakeClock clock;
            WindowManager windows;
            // The tray gets its test backend and callbacks that do nothing.
            TrayService tray(TrayService::Options{new FakeTrayBackend, &windows, &clock, [](int) {}, [](int) {}});
            FakeDesktopSession session(&clock);
            session.setLocalIP(QStringLiteral("192.168.100.200"));
            ServerScreen::Dependencies d;
            d.clock = &clock;
            d.tray = &tray;
            fakeAudio(d);
            ServerScreen *screen = nullptr;
            TarnwickApp app(false, [&] { return screen = new ServerScreen(session, d); });
            app.resize(800, 600);
            app.show();
            QVERIFY(QTest::qWaitForWindowExposed(&app));
            startSessionSoon(session);
            QTRY_VERIFY_WITH_TIMEOUT(screen->findChild<QWidget *>(QStringLiteral("body"))->isVisible(), 10000);
            // The waiting-for-client state is the one in which the copy button shows.
            session.setState(ServerState::waitingForClient);
            auto *copy = app.findChild<QToolButton *>(QStringLiteral("copyIpButton"));
            QVERIFY(copy->isVisible());
            const auto [rest, hovered] = glyphAtRestAndHovered(&app, copy, QColor(0x00, 0x93, 0xB0));
            QVERIFY2(rest > 20 && hovered >= 0, qPrintable(QStringLiteral("%1 at rest, %2 hovered").arg(rest).arg(hovered)));
            QVERIFY2(hovered * 10 >= rest * 8, qPrintable(QStringLiteral("%1 at rest, %2 hovered").arg(rest).arg(hovered)));
        }
    }

    void phoneDialogButtonsWearTheTheme()
    {
        // The screen is a plain widget; only the app's theme matters here.
        TarnwickApp app(true, [] { return new QWidget; });
        app.resize(412, 915);
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        // As a tool asks a question: a plain dialog with plain buttons.
        QDialog dialog(app.navigator()->current());
        auto *column = new QVBoxLayout(&dialog);
        auto *ok = new QPushButton(QStringLiteral("OK"));
        // With auto-default off, the button is not drawn as a default button, which could change
        // its fill.
        ok->setAutoDefault(false);
        column->addWidget(ok);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const QImage image = ok->grab().toImage();
        // Column 6 at mid-height lies inside the fill, away from the centred text; it must match
        // the theme's button colour exactly.
        const QColor fill = image.pixelColor(6, image.height() / 2);
        QCOMPARE(fill, app.theme().buttonBackground);
        if (!shotDir.isEmpty())
            dialog.grab().save(QDir(shotDir).filePath(QStringLiteral("phone_dialog.png")));
    }

    void desktopDialogsStandOutWithoutAWindowManager()
    {
        FakeClock clock;
        WindowManager windows;
        TrayService tray(TrayService::Options{new FakeTrayBackend, &windows, &clock, [](int) {}, [](int) {}});
        FakeDesktopSession session(&clock);
        ServerScreen::Dependencies d;
        d.clock = &clock;
        d.tray = &tray;
        fakeAudio(d);
        ServerScreen *screen = nullptr;
        TarnwickApp app(false, [&] { return screen = new ServerScreen(session, d); });
        app.resize(800, 600);
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        startSessionSoon(session);
        QTRY_VERIFY_WITH_TIMEOUT(screen->findChild<QWidget *>(QStringLiteral("body"))->isVisible(), 10000);
        screen->findChild<QPushButton *>(QStringLiteral("helpButton"))->click();
        QTRY_VERIFY(screen->openDialog());
        QDialog *dialog = screen->openDialog();
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        const QImage image = dialog->grab().toImage();
        const QColor page = app.theme().pageBackground;
        // Each outer edge differs from the dialog's white and from the page.
        for (const QPoint &edge : {QPoint(0, image.height() / 2), QPoint(image.width() / 2, 0),
                                   QPoint(image.width() - 1, image.height() / 2), QPoint(image.width() / 2, image.height() - 1)}) {
            const QColor c = image.pixelColor(edge);
            QVERIFY2(c != QColor(Qt::white) && c != page, qPrintable(c.name()));
            QVERIFY2(c.lightness() < 200, qPrintable(c.name()));
        }
        // Three pixels in from the top edge the dialog is already white, so its border is at most
        // three pixels thick.
        QCOMPARE(image.pixelColor(image.width() / 2, 3), QColor(Qt::white));
        dialog->close();
    }

    void desktopScrollStaysWhereTheUserLeftIt()
    {
        FakeClock clock;
        WindowManager windows;
        TrayService tray(TrayService::Options{new FakeTrayBackend, &windows, &clock, [](int) {}, [](int) {}});
        FakeDesktopSession session(&clock);
        // Audio is enabled so the device box shows; the wait below checks for the two entries from
        // fakeAudio.
        session.stored.audioEnabled = true;
        session.setLocalIP(QStringLiteral("192.168.100.200"));
        ServerScreen::Dependencies d;
        d.clock = &clock;
        d.tray = &tray;
        fakeAudio(d);
        ServerScreen *screen = nullptr;
        TarnwickApp app(false, [&] { return screen = new ServerScreen(session, d); });
        app.resize(800, 600);
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        startSessionSoon(session);
        QTRY_VERIFY_WITH_TIMEOUT(screen->findChild<QWidget *>(QStringLiteral("body"))->isVisible(), 10000);
        session.setState(ServerState::waitingForClient);
        auto *devices = screen->findChild<QComboBox *>(QStringLiteral("deviceBox"));
        QTRY_VERIFY_WITH_TIMEOUT(devices->isVisible() && devices->count() == 2, 10000);
        auto *bar = screen->findChild<QScrollArea *>(QStringLiteral("scrollArea"))->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 0);

        // The user scrolled to the controls and pressed Stop, which had the focus.
        auto *stop = screen->findChild<QPushButton *>(QStringLiteral("stopButton"));
        screen->findChild<QScrollArea *>(QStringLiteral("scrollArea"))->ensureWidgetVisible(stop);
        stop->setFocus();
        const int at = bar->value();
        // A value above zero shows that scrolling to Stop moved the page.
        QVERIFY(at > 0);
        // Stopping hides the focused Stop button; the page must stay where it was, both then and
        // after going back to waiting.
        session.setState(ServerState::stopped);
        QVERIFY(!stop->isVisible());
        QCOMPARE(bar->value(), at);
        session.setState(ServerState::waitingForClient);
        QCOMPARE(bar->value(), at);

        // The wheel over the source list scrolls the page, and chooses nothing.
        screen->findChild<QScrollArea *>(QStringLiteral("scrollArea"))->ensureWidgetVisible(devices);
        const int index = devices->currentIndex();
        const qsizetype callsBefore = session.calls.size();
        const int before = bar->value();
        const QPoint where = devices->rect().center();
        // A delta of -120 is one notch towards the bottom, so the page's bar value must grow.
        QWheelEvent wheel(where, devices->mapToGlobal(where), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                          Qt::NoScrollPhase, false);
        // Delivered as the application delivers a real wheel: to the widget
        // under the pointer, then up its parents until one takes it.
        QWidget *taker = nullptr;
        for (QWidget *w = devices; w && !taker; w = w->parentWidget()) {
            // Acceptance is reset before each send because a widget that ignores the wheel clears
            // it; the first widget that keeps it set takes the event.
            wheel.setAccepted(true);
            QApplication::sendEvent(w, &wheel);
            if (wheel.isAccepted())
                taker = w;
        }
        // The combo box must pass the wheel on, leaving its selection as it was.
        QVERIFY(taker != devices);
        QCOMPARE(devices->currentIndex(), index);
        QVERIFY2(bar->value() > before, qPrintable(QStringLiteral("%1 -> %2").arg(before).arg(bar->value())));
        // None of the session calls made since the wheel may be a selection.
        for (qsizetype i = callsBefore; i < session.calls.size(); ++i)
            QVERIFY2(!session.calls[i].startsWith(QStringLiteral("select")), qPrintable(session.calls[i]));
    }

    void desktopScreenFits_data() { sizes_data(); }
    void desktopScreenFits()
    {
        QFETCH(QSize, size);
        const QString tag = sizeName(size);
        FakeClock clock;
        WindowManager windows;
        TrayService tray(TrayService::Options{new FakeTrayBackend, &windows, &clock, [](int) {}, [](int) {}});
        FakeDesktopSession session(&clock);
        session.stored.audioEnabled = true;
        session.setLocalIP(QStringLiteral("192.168.100.200"));
        ServerScreen::Dependencies d;
        d.clock = &clock;
        d.tray = &tray;
        // URLs are reported as opened without opening anything.
        d.openUrl = [](const QUrl &) { return true; };
        fakeAudio(d);
        ServerScreen *screen = nullptr;
        TarnwickApp app(false, [&] { return screen = new ServerScreen(session, d); });
        app.resize(size);
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        startSessionSoon(session);
        QTRY_VERIFY_WITH_TIMEOUT(screen->findChild<QWidget *>(QStringLiteral("body"))->isVisible(), 10000);

        QStringList problems;
        session.setState(ServerState::stopped);
        problems << look(&app, tag + QStringLiteral("_desktop_stopped"));
        // The error state carries a two-line message, which must wrap within the card.
        session.setState(ServerState::error, {}, QStringLiteral("Port 52001 is still in use.\nWait a few seconds and tap Restart, or reboot the app."));
        problems << look(&app, tag + QStringLiteral("_desktop_error"));
        // With a client connected the page is scrolled to the bottom to check the last controls.
        session.setState(ServerState::clientConnected, QStringLiteral("192.168.100.201"));
        auto *scroll = screen->findChild<QScrollArea *>(QStringLiteral("scrollArea"));
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        problems << look(&app, tag + QStringLiteral("_desktop_bottom"));

        screen->findChild<QPushButton *>(QStringLiteral("helpButton"))->click();
        QTRY_VERIFY(screen->openDialog());
        QWidget *dialog = screen->openDialog();
        // The help dialog is its own window, which misfits skips inside the app, so it is checked
        // as a root of its own.
        problems << look(dialog, tag + QStringLiteral("_desktop_help"));
        dialog->close();
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(QLatin1Char('\n'))));
    }
};

QTEST_MAIN(TestScreenFit)
#include "tst_screen_fit.moc"
