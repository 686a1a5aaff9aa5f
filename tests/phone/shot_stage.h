#pragma once

// What the screenshot programs draw on: a trackpad screen of the phone's
// size in the phone theme, connected to a desktop on loopback that answers
// the hello, so the title has a name.
#include "fake_clock.h"
#include "loopback_desktop.h"
#include "models/app_settings.h"
#include "phone/connection_service.h"
#include "platform/preferences_store.h"
#include "ui/phone/trackpad_screen.h"
#include "ui/widgets/theme.h"

#include <QDir>
#include <QTest>
#include <cstdio>
#include <functional>
#include <memory>
#include <qcoro/qcorotask.h>

namespace tw::test {

// The folder named by the program's first argument (the current one
// without), made when missing.
inline QString shotFolder(int argc, char **argv)
{
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(folder);
    return folder;
}

struct ShotStage {
    LoopbackDesktop desktop{QStringLiteral("studio-pc")};
    FakeClock clock;
    MemoryPreferencesStore prefs;
    AppSettings settings;
    std::unique_ptr<ConnectionService> connection;
    std::unique_ptr<TrackpadScreen> screen;
    bool exposed = false;

    // Connects, then builds and shows the screen; prepare sees the screen
    // before the theme. False, said on stderr, when the desktop is not reached.
    bool start(const std::function<void(TrackpadScreen &)> &prepare = {})
    {
        connection = std::make_unique<ConnectionService>(desktop.phoneOptions(&clock, &prefs));
        if (!QCoro::waitFor(connection->connect(QStringLiteral("127.0.0.1")))) {
            fprintf(stderr, "could not connect to the loopback desktop\n");
            return false;
        }
        screen = std::make_unique<TrackpadScreen>(settings, *connection, &clock);
        if (prepare)
            prepare(*screen);
        applyTheme(screen.get(), phoneTheme());
        screen->resize(412, 915);
        screen->show();
        exposed = QTest::qWaitForWindowExposed(screen.get());
        return true;
    }
};

} // namespace tw::test
