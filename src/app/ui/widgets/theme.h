#pragma once

#include <QColor>
#include <QMargins>
#include <QSize>
#include <QString>

class QWidget;

namespace tw {

// Fixed colours of the desktop console.
namespace palette {
inline const QColor page{0xF6, 0xF8, 0xFB};
inline const QColor text{0x1A, 0x22, 0x33};
inline const QColor muted{0x5B, 0x6B, 0x7C};
inline const QColor border{0xE4, 0xE9, 0xF0};
inline const QColor cyan{0x00, 0xB4, 0xD8};
inline const QColor teal{0x00, 0x93, 0xB0};
inline const QColor amber{0xC7, 0x77, 0x00};
inline const QColor green{0x2E, 0x9E, 0x5B};
inline const QColor red{0xD6, 0x45, 0x45};
inline const QColor grey{0x5B, 0x6B, 0x7C};
inline const QColor magenta{0xD4, 0x00, 0xBB};
inline const QColor phonePage{0x0F, 0x0F, 0x1A};
inline const QColor phoneCard{0x1C, 0x1C, 0x2E};
inline const QColor phoneTrack{0x3A, 0x3A, 0x5C};
} // namespace palette

// The colour scheme both themes derive from the seed #00B4D8.
struct ColorScheme {
    bool dark = false;
    QColor primary;
    QColor onPrimary;
    QColor primaryContainer;
    QColor onPrimaryContainer;
    QColor surface;
    QColor onSurface;
    QColor onSurfaceVariant;
    QColor outline;
    QColor surfaceContainerHighest;
};

// A role's look: what the root applies to every screen below it.
struct AppTheme {
    bool dark = false;
    ColorScheme scheme;
    QColor pageBackground;
    QColor titleBarBackground;
    QColor titleBarText;
    int titleBarElevation = 0;
    QColor cardColor;
    QColor cardBorder;          // invalid: no border
    int cardRadius = 16;
    int cardElevation = 0;
    bool raisedButtons = false; // phone: raised; desktop: filled
    QColor buttonBackground;
    QColor buttonText;
    int buttonRadius = 12;
    QSize buttonPadding;        // horizontal × vertical
    QColor sliderActive;        // invalid: the scheme's default
    QColor sliderInactive;
    QColor sliderThumb;
    QColor dialogBackground;    // invalid: the scheme's default
    int animationMs = 200;

    QColor textColor() const { return scheme.onSurface; }
    // The style sheet that paints widgets below the root in this theme.
    QString styleSheet() const;
};

ColorScheme schemeFromSeed(bool dark);
AppTheme desktopTheme();
AppTheme phoneTheme();

// Sets palette and style sheet of root (and so of every child and dialog).
void applyTheme(QWidget *root, const AppTheme &theme);

} // namespace tw
