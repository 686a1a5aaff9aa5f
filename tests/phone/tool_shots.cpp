// Renders the toolbox sheet and each tool panel docked on the trackpad:
//   tool_shots <folder>
// writes tool_toolbox.png and tool_<name>.png per tool.
#include "fake_clock.h"
#include "models/app_settings.h"
#include "platform/preferences_store.h"
#include "ui/phone/tools/phone_tools.h"
#include "ui/phone/tools/toolbox_sheet.h"
#include "ui/phone/trackpad_screen.h"
#include "phone/connection_service.h"
#include "ui/widgets/theme.h"

#include "loopback_desktop.h"

#include <QApplication>
#include <QDir>
#include <QPointingDevice>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>
#include <cstdio>
#include <qcoro/qcorotask.h>

using namespace tw;

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QString folder = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(folder);

    // A desktop on loopback that answers the hello, so the title has a name.
    test::LoopbackDesktop desktop(QStringLiteral("studio-pc"));

    test::FakeClock clock;
    MemoryPreferencesStore prefs;
    AppSettings settings;
    ConnectionService::Options o;
    o.controlPort = desktop.controlPort();
    o.eventPort = desktop.eventPort();
    o.clock = &clock;
    o.preferences = &prefs;
    ConnectionService connection(o);
    if (!QCoro::waitFor(connection.connect(QStringLiteral("127.0.0.1")))) {
        fprintf(stderr, "could not connect to the loopback desktop\n");
        return 1;
    }

    TrackpadScreen screen(settings, connection, &clock);
    installPhoneTools(screen);
    applyTheme(&screen, phoneTheme());
    screen.resize(412, 915);
    screen.show();
    (void)QTest::qWaitForWindowExposed(&screen);

    screen._openToolbox();
    QTest::qWait(200); // stays: the sheet slides in before the shot
    screen.grab().save(folder + QStringLiteral("/tool_toolbox.png"));
    const TWTool tools[] = {TWTool::systemKeyboard, TWTool::volume, TWTool::files, TWTool::terminal, TWTool::ping};
    for (TWTool tool : tools) {
        screen._openToolbox();
        for (ToolCell *cell : static_cast<ToolboxSheet *>(screen.toolbox())->cells())
            if (cell->label() == toolLabel(tool))
                QTest::mouseClick(cell, Qt::LeftButton);
        QTest::qWait(300); // stays: the tool opens with an animation before the shot
        screen.grab().save(folder + QStringLiteral("/tool_") + toolLabel(tool).toLower() + QStringLiteral(".png"));
    }
    return 0;
}
