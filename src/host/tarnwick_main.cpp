// The desktop host: creates the application, answers the library's
// permission channel and runs the library's start sequence.
#include "core/memory_tuning.h"
#include "command_line.h"
#include "ui/desktop/main.h"
#include "platform/permission_channel.h"
#include "quit_on_signal.h"
#include "desktop/tray_service.h"
#include "single_instance.h"

#include <QApplication>
#include <memory>

int main(int argc, char **argv)
{
    tw::keepTransferBuffersInHeap();
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const tw::host::CommandLine commandLine = tw::host::parseCommandLine(arguments);
    tw::host::applyCommandLine(commandLine);
    if (commandLine.finished)
        return commandLine.exitCode;
    if (!commandLine.trustAddress.isEmpty())
        return tw::host::trustPhone(commandLine.trustAddress);
    // Without a reachable X display Qt would abort; serve headless instead.
    tw::runHeadlessWithoutDisplay(argc, argv);

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarnwick"));
    QApplication::setOrganizationName(QStringLiteral("Tarnwick"));
    QApplication::setApplicationVersion(QStringLiteral(TW_VERSION));
    // Closing the window only hides it; the process ends through Quit.
    QApplication::setQuitOnLastWindowClosed(false);

    SingleInstance instance;
    if (!instance.claim()) {
        qInfo("Tarnwick is already running; its window has been brought to the front.");
        return 0;
    }
    QObject::connect(&instance, &SingleInstance::activationRequested, &app,
                     [] { tw::TrayService::instance().showWindow(); });

    // Linux grants microphone access without asking the user.
    tw::PermissionChannel::install(tw::makePermissionHandler(std::make_shared<tw::GrantedMicrophoneAuthority>()));

    QuitOnSignal quitOnSignal;
    tw::main();
    return app.exec();
}
