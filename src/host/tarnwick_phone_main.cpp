// The phone program: the phone role of the library in a phone-sized window,
// with desktop stand-ins for the phone's own facilities.
#include "core/memory_tuning.h"
#include "ui/app_start.h"
#include "platform/phone_platform.h"
#include "platform/preferences_store.h"
#include "core/product.h"
#include "quit_on_signal.h"
#include "ui/phone/splash_screen.h"
#include "phone/sound_service.h"
#include "single_instance.h"
#include "ui/tarnwick_app.h"
#include "ui/widgets/navigator.h"

#include <QApplication>
#include <QDir>
#include <QIcon>
#include <QKeySequence>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <QStandardPaths>

namespace {

constexpr QSize defaultSize(412, 915);

QString configFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/Tarnwick");
}

// The window's place is remembered apart from the phone's own settings.
QSettings windowSettings()
{
    return QSettings(configFolder() + QStringLiteral("/TarnwickPhoneWindow.conf"), QSettings::IniFormat);
}

} // namespace

int main(int argc, char **argv)
{
    tw::keepTransferBuffersInHeap();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarnwick Phone"));
    QApplication::setOrganizationName(QStringLiteral("Tarnwick"));
    QApplication::setApplicationVersion(QStringLiteral(TW_VERSION));

    SingleInstance instance(nullptr, QStringLiteral("tarnwick-phone"));
    if (!instance.claim()) {
        qInfo("Tarnwick Phone is already running; its window has been brought to the front.");
        return 0;
    }
    QuitOnSignal quitOnSignal;
    tw::initResources();

    // The phone's preferences live in their own file, not in the desktop's.
    QDir().mkpath(configFolder());
    tw::SettingsPreferencesStore preferences(configFolder() + QStringLiteral("/TarnwickPhone.conf"));
    tw::PreferencesStore::setInstance(&preferences);

    // The player exists from the start so the connection can start and stop it.
    tw::SoundService::instance();

    tw::DesktopPhonePlatform platform;
    tw::PhonePlatform::setInstance(&platform);

    tw::TarnwickApp::setPhoneFirstScreen([] { return new tw::SplashAdScreen; });
    auto *root = new tw::TarnwickApp(true);
    root->setWindowIcon(QIcon(tw::product::logoAsset));
    platform.setWindow(root);

    {
        QSettings s = windowSettings();
        if (!root->restoreGeometry(s.value(QStringLiteral("geometry")).toByteArray()))
            root->resize(defaultSize);
    }

    // The phone's system back: Escape or Alt+Left.
    for (const QKeySequence &key : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::ALT | Qt::Key_Left)}) {
        auto *shortcut = new QShortcut(key, root);
        shortcut->setContext(Qt::ApplicationShortcut);
        QObject::connect(shortcut, &QShortcut::activated, root, [root] { root->navigator()->back(); });
    }

    QObject::connect(&instance, &SingleInstance::activationRequested, root, [root] {
        if (root->isMinimized())
            root->showNormal();
        root->show();
        root->raise();
        root->activateWindow();
    });
    QObject::connect(&app, &QCoreApplication::aboutToQuit, root, [root] {
        QSettings s = windowSettings();
        s.setValue(QStringLiteral("geometry"), root->saveGeometry());
        s.sync();
    });

    root->show();
    const int code = app.exec();
    // Screens and their services go while the application still exists.
    delete root;
    tw::PhonePlatform::setInstance(nullptr);
    tw::PreferencesStore::setInstance(nullptr);
    return code;
}
