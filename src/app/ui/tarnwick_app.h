#pragma once

#include "ui/widgets/theme.h"

#include <QWidget>
#include <functional>

namespace tw {

class Navigator;

// The root of the application: title, the role's theme and the navigator
// with the role's first screen. isMobile chooses the role once.
class TarnwickApp : public QWidget {
    Q_OBJECT
public:
    using ScreenFactory = std::function<QWidget *()>;

    // firstScreen empty: on the phone, the first screen registered by the
    // phone side; on the desktop the start sequence always hands one in.
    explicit TarnwickApp(bool isMobile, ScreenFactory firstScreen = {}, QWidget *parent = nullptr);

    bool isMobile() const { return m_isMobile; }
    const AppTheme &theme() const { return m_theme; }
    Navigator *navigator() const { return m_navigator; }

    // The phone role's first screen, registered by the phone side of the
    // library.
    static void setPhoneFirstScreen(ScreenFactory factory);

    static inline const QString title = QStringLiteral("Tarnwick");

private:
    AppTheme _buildTheme() const;

    bool m_isMobile;
    AppTheme m_theme;
    Navigator *m_navigator;
};

} // namespace tw
