#pragma once
// The real programs on their own X servers inside the hosts of netns.h:
// environments, X displays and the xdotool/import calls the end-to-end tests
// share. Needs root.

#include "a11y_tree.h"
#include "netns.h"

#include <QPoint>
#include <QProcessEnvironment>
#include <QRect>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

namespace tw::test {

class A11yTree;

// Where the end-to-end tests leave their screenshots.

// The first X display number from `from` on with no socket or lock file.
int freeDisplay(int from);

// The environment for a program on `display` with a private home: its
// settings, data and single-instance lock stay inside the test.
QProcessEnvironment programEnv(int display, const QTemporaryDir &home);

// Runs a command inside a namespace and returns its output.
QString inNs(const QString &ns, const QStringList &command, const QProcessEnvironment &env, int *code = nullptr);

// The pointer of the display in env, (-1, -1) when it cannot be read.
QPoint pointerIn(const QString &ns, const QProcessEnvironment &env);

// The geometry of the first visible window whose name is exactly name; empty
// when there is none.
QRect windowIn(const QString &ns, const QProcessEnvironment &env, const QString &name);

// A screenshot of the whole display into shotsFolder(); fails the test when none is written.
void shotIn(const QString &ns, const QProcessEnvironment &env, const QString &file);

// One host with an Xvfb (-noreset) of its own and a private home.
struct XHost {
    QString ns;
    int display = -1;
    QTemporaryDir home;
    QProcessEnvironment env;
    std::unique_ptr<NsProcess> xserver;

    // Starts the X server with the given screen size at the first free
    // display from firstDisplay on; false when its socket never appears.
    bool start(const QString &ns, int firstDisplay, const QString &screen);
};

// The desktop (1280x800) and phone (600x1000) hosts on one bridge, each with
// its own display; `ok` and `error` tell whether all of it came up.
struct DesktopAndPhone {
    explicit DesktopAndPhone(const QString &prefix);

    static inline const QString deskIp = QStringLiteral("10.77.0.1");
    static inline const QString phoneIp = QStringLiteral("10.77.0.2");

    Namespaces net;
    XHost desk;
    XHost phone;
    bool ok = false;
    QString error;
};

// Fails the test unless it runs as root with ip, Xvfb, xdotool, import and
// the built tarnwick, tarnwick-phone and tw_x_probe at hand.
void requireDesktopAndPhone();

// `tarnwick` and `tarnwick-phone` on the hosts of DesktopAndPhone, connected
// the way a user does it the first time: an X probe covers the desktop's
// screen, the phone finds the desktop by broadcast, a click on its tile
// connects, both screens show the same pairing code and Allow is clicked on
// the desktop.
struct ConnectedPhone {
    explicit ConnectedPhone(const QString &prefix) : hosts(prefix) {}

    // Fails the test on the way: check QTest::currentTestFailed() after it.
    // withShots: the phone's splash and connection screens go to shotsFolder().
    // The desktop's tile is found by its accessible name in the tree the
    // phone publishes on (A11yTree::addTo(hosts.phone.env) beforehand).
    void connect(bool withShots, A11yTree &tree);

    DesktopAndPhone hosts;
    A11yTree deskTree; // the desktop's screen, read by its own private bus
    std::unique_ptr<NsProcess> desk;
    std::unique_ptr<NsProcess> probe;
    std::unique_ptr<NsProcess> phone;
};

} // namespace tw::test
