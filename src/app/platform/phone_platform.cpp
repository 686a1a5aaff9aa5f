#include "platform/phone_platform.h"

#include <QWidget>

namespace tw {

namespace {
PhonePlatform *g_platform = nullptr;
}

PhonePlatform &PhonePlatform::instance()
{
    static DesktopPhonePlatform fallback;
    return g_platform ? *g_platform : fallback;
}

void PhonePlatform::setInstance(PhonePlatform *platform)
{
    g_platform = platform;
}

void DesktopPhonePlatform::setImmersive(bool on)
{
    if (!m_window)
        return;
    if (on)
        m_window->showFullScreen();
    else if (m_window->isFullScreen())
        m_window->showNormal();
}

} // namespace tw
