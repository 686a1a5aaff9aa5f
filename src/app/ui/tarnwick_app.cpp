/*
 * Builds the application root. The window is titled, set to US English and given the theme for its
 * role. Its only content is a margin-free column holding a Navigator. The Navigator's first page
 * comes from a given factory, else from the registered phone factory, else an empty placeholder.
 */
#include "ui/tarnwick_app.h"

#include "ui/widgets/navigator.h"

#include <QLocale>
#include <QVBoxLayout>

namespace tw {

namespace {
// A function-local static is built on first call, so registering a factory works whatever order
// static objects start up in.
TarnwickApp::ScreenFactory &phoneFirstScreen()
{
    static TarnwickApp::ScreenFactory factory;
    return factory;
}
} // namespace

void TarnwickApp::setPhoneFirstScreen(ScreenFactory factory) { phoneFirstScreen() = std::move(factory); }

TarnwickApp::TarnwickApp(bool isMobile, ScreenFactory firstScreen, QWidget *parent)
    : QWidget(parent), m_isMobile(isMobile), m_theme(_buildTheme()), m_navigator(new Navigator(this))
{
    setObjectName(QStringLiteral("tarnwickApp"));
    setWindowTitle(title);
    setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    applyTheme(this, m_theme);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_navigator);

    // On the desktop an empty factory stays empty here and falls through to the placeholder page.
    if (!firstScreen)
        firstScreen = isMobile ? phoneFirstScreen() : ScreenFactory{};
    QWidget *screen = firstScreen ? firstScreen() : nullptr;
    if (!screen) {
        // No first screen given or registered: an empty page.
        screen = new QWidget;
        screen->setObjectName(QStringLiteral("page"));
    }
    m_navigator->push(screen);
}

AppTheme TarnwickApp::_buildTheme() const { return m_isMobile ? phoneTheme() : desktopTheme(); }

} // namespace tw
