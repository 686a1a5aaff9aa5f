/*
 * Builds the app's two looks. schemeFromSeed returns a fixed light or dark colour set,
 * desktopTheme and phoneTheme fill an AppTheme from one of them plus palette colours, styleSheet
 * turns an AppTheme into a single Qt style sheet, and applyTheme sets that sheet and a matching
 * palette on a root widget. Colours a theme leaves unset stay invalid; styleSheet then falls back
 * to scheme colours for dialogs and card borders, and it writes no slider rules without
 * sliderActive.
 */
#include "ui/widgets/theme.h"

#include <QPalette>
#include <QWidget>

namespace tw {

namespace {
// HexRgb drops any alpha, so only #rrggbb is written.
QString css(const QColor &c) { return c.name(QColor::HexRgb); }
// Keeps the alpha: a hover tint written as #rrggbb would be solid and hide
// the glyph it sits under.
QString cssAlpha(const QColor &c)
{
    // Style sheets take this alpha as 0 to 255; for example QColor(0x00, 0x93, 0xB0, 0x18) becomes
    // rgba(0, 147, 176, 24).
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}
} // namespace

ColorScheme schemeFromSeed(bool dark)
{
    // Tonal values of the seed's hue (tone 40/80 primaries, neutral surfaces).
    ColorScheme s;
    // Both branches set every colour field, and s.dark records which set was chosen.
    s.dark = dark;
    if (!dark) {
        s.primary = QColor(0x00, 0x67, 0x7F);
        s.onPrimary = Qt::white;
        s.primaryContainer = QColor(0xB7, 0xEA, 0xFF);
        s.onPrimaryContainer = QColor(0x00, 0x1F, 0x28);
        s.surface = Qt::white;
        s.onSurface = palette::text;
        s.onSurfaceVariant = palette::muted;
        s.outline = QColor(0x70, 0x78, 0x7D);
        s.surfaceContainerHighest = QColor(0xE1, 0xE3, 0xE5);
    } else {
        s.primary = QColor(0x5C, 0xD5, 0xFB);
        s.onPrimary = QColor(0x00, 0x35, 0x43);
        s.primaryContainer = QColor(0x00, 0x4E, 0x60);
        s.onPrimaryContainer = QColor(0xB7, 0xEA, 0xFF);
        s.surface = QColor(0x0F, 0x14, 0x17);
        s.onSurface = QColor(0xDE, 0xE3, 0xE6);
        s.onSurfaceVariant = QColor(0xBF, 0xC8, 0xCC);
        s.outline = QColor(0x89, 0x92, 0x96);
        s.surfaceContainerHighest = QColor(0x30, 0x36, 0x39);
    }
    return s;
}

// The slider colours stay unset, so styleSheet writes no QSlider rules for this theme.
AppTheme desktopTheme()
{
    AppTheme t;
    t.dark = false;
    t.scheme = schemeFromSeed(false);
    t.pageBackground = palette::page;
    t.titleBarBackground = palette::page;
    t.titleBarText = palette::text;
    t.cardColor = Qt::white;
    t.cardBorder = palette::border;
    t.raisedButtons = false;
    t.buttonBackground = palette::cyan;
    t.buttonText = Qt::white;
    t.buttonPadding = QSize(24, 14);
    t.dialogBackground = Qt::white;
    return t;
}

// cardBorder and dialogBackground stay unset, so styleSheet uses scheme.outline for outlined
// borders and scheme.surface for dialogs. dark = true also adds the QDialog button and line edit
// rules.
AppTheme phoneTheme()
{
    AppTheme t;
    t.dark = true;
    t.scheme = schemeFromSeed(true);
    t.pageBackground = palette::phonePage;
    t.titleBarBackground = palette::phonePage;
    t.titleBarText = Qt::white;
    t.cardColor = palette::phoneCard;
    t.raisedButtons = true;
    t.buttonBackground = palette::magenta;
    t.buttonText = Qt::white;
    t.buttonPadding = QSize(32, 14);
    t.sliderActive = palette::cyan;
    t.sliderInactive = palette::phoneTrack;
    t.sliderThumb = palette::magenta;
    return t;
}

QString AppTheme::styleSheet() const
{
    // Label colours come from the scheme, so they follow light or dark without rules of their own.
    const QColor text = scheme.onSurface;
    const QColor muted = scheme.onSurfaceVariant;
    // An invalid colour means the theme did not set one.
    const QColor dialog = dialogBackground.isValid() ? dialogBackground : scheme.surface;
    const QColor outlineBorder = cardBorder.isValid() ? cardBorder : scheme.outline;
    QString s;
    // The selector also reaches a page inside a scroll area's viewport, so a scrolled page keeps
    // the page background.
    s += QStringLiteral("QWidget#page, QScrollArea, QScrollArea > QWidget > QWidget#page { background: %1; }\n")
             .arg(css(pageBackground));
    s += QStringLiteral("QLabel { color: %1; }\n").arg(css(text));
    // Labels choose their look through a dynamic role property; SwitchTile, for example, sets
    // value and muted.
    s += QStringLiteral("QLabel[role=\"h1\"] { font-size: 22px; font-weight: 700; }\n");
    s += QStringLiteral("QLabel[role=\"subtitle\"] { font-size: 13px; color: %1; }\n").arg(css(muted));
    s += QStringLiteral("QLabel[role=\"cardTitle\"] { font-size: 15px; font-weight: 700; }\n");
    s += QStringLiteral("QLabel[role=\"caption\"] { font-size: 12px; color: %1; }\n").arg(css(muted));
    s += QStringLiteral("QLabel[role=\"body\"] { font-size: 14px; }\n");
    s += QStringLiteral("QLabel[role=\"muted\"] { font-size: 13px; color: %1; }\n").arg(css(muted));
    s += QStringLiteral("QLabel[role=\"value\"] { font-size: 15px; font-weight: 600; }\n");
    s += QStringLiteral("QLabel[role=\"status\"] { font-size: 17px; font-weight: 700; }\n");

    // Main buttons.
    s += QStringLiteral("QPushButton[variant=\"filled\"] { background: %1; color: %2; border: none;"
                        " border-radius: %3px; padding: %4px %5px; font-size: 14px; font-weight: 600; }\n")
             .arg(css(buttonBackground), css(buttonText))
             .arg(buttonRadius)
             .arg(buttonPadding.height())
             .arg(buttonPadding.width());
    // Hover and press darken the filled colour: darker(108) divides its brightness by 1.08, and
    // darker(118) divides it by 1.18.
    s += QStringLiteral("QPushButton[variant=\"filled\"]:hover { background: %1; }\n")
             .arg(css(buttonBackground.darker(108)));
    s += QStringLiteral("QPushButton[variant=\"filled\"]:pressed { background: %1; }\n")
             .arg(css(buttonBackground.darker(118)));
    // Disabled filled buttons drop to the container and muted colours, whatever the theme's button
    // colour.
    s += QStringLiteral("QPushButton[variant=\"filled\"]:disabled { background: %1; color: %2; }\n")
             .arg(css(scheme.surfaceContainerHighest), css(muted));
    // Unlike the filled rule, whose padding takes buttonPadding's height then width (14px 24px on
    // the desktop, 14px 32px on the phone), the danger rule has fixed padding. Each .arg fills the
    // lowest placeholder left, so here %1 gets the red and %2 the radius.
    s += QStringLiteral("QPushButton[variant=\"danger\"] { background: %1; color: white; border: none;"
                        " border-radius: %2px; padding: 10px 18px; font-size: 14px; font-weight: 600; }\n")
             .arg(css(palette::red))
             .arg(buttonRadius);
    s += QStringLiteral("QPushButton[variant=\"danger\"]:hover { background: %1; }\n")
             .arg(css(palette::red.darker(110)));

    // Secondary buttons.
    s += QStringLiteral("QPushButton[variant=\"outlined\"] { background: %1; color: %2; border: 1px solid %3;"
                        " border-radius: %4px; padding: 9px 16px; font-size: 13px; font-weight: 600; }\n")
             .arg(css(cardColor), css(text), css(outlineBorder))
             .arg(buttonRadius);
    // Outlined buttons sit on the card colour and take the page colour on hover.
    s += QStringLiteral("QPushButton[variant=\"outlined\"]:hover { background: %1; }\n")
             .arg(css(pageBackground));
    // lighter(150) multiplies the muted colour's brightness by 1.5 for disabled text.
    s += QStringLiteral("QPushButton[variant=\"outlined\"]:disabled { color: %1; }\n").arg(css(muted.lighter(150)));
    s += QStringLiteral("QPushButton[variant=\"text\"] { background: transparent; color: %1; border: none;"
                        " border-radius: %2px; padding: 10px 16px; font-size: 14px; font-weight: 600; }\n")
             .arg(css(palette::teal))
             .arg(buttonRadius);
    // The text button's hover is a fixed translucent tint, not a theme colour.
    s += QStringLiteral("QPushButton[variant=\"text\"]:hover { background: %1; }\n")
             .arg(cssAlpha(QColor(0x00, 0x93, 0xB0, 0x18)));

    // Square icon buttons of the controls row and the flat copy button.
    s += QStringLiteral("QToolButton[variant=\"square\"] { background: %1; border: 1px solid %2;"
                        " border-radius: %3px; }\n")
             .arg(css(cardColor), css(outlineBorder))
             .arg(buttonRadius);
    // Square tool buttons match the outlined buttons: card fill, a theme border and the page
    // colour on hover.
    s += QStringLiteral("QToolButton[variant=\"square\"]:hover { background: %1; }\n").arg(css(pageBackground));
    // The squareDanger colours are fixed and do not follow the theme.
    s += QStringLiteral("QToolButton[variant=\"squareDanger\"] { background: #FDEDED; border: 1px solid #F5C6C6;"
                        " border-radius: %1px; }\n")
             .arg(buttonRadius);
    s += QStringLiteral("QToolButton[variant=\"squareDanger\"]:hover { background: #FADBDB; }\n");
    // Icon buttons show no background until hover brings the translucent tint.
    s += QStringLiteral("QToolButton[variant=\"icon\"] { background: transparent; border: none; border-radius: 10px; }\n");
    s += QStringLiteral("QToolButton[variant=\"icon\"]:hover { background: %1; }\n")
             .arg(cssAlpha(QColor(0x00, 0xB4, 0xD8, 0x20)));

    // This is dialogBackground, or scheme.surface when the theme leaves it unset.
    s += QStringLiteral("QDialog { background: %1; }\n").arg(css(dialog));
    // Only a theme with dark set gets these rules; the desktop theme gives dialog buttons and line
    // edits no rules of their own.
    if (dark) {
        // Plain dialog buttons (a question from a tool) in the phone's colours,
        // not the platform's grey.
        s += QStringLiteral("QDialog QPushButton { background: %1; color: white; border: none; border-radius: %2px;"
                            " padding: 10px 20px; font-size: 14px; font-weight: 700; min-width: 64px; }\n")
                 .arg(css(buttonBackground))
                 .arg(buttonRadius);
        // This block has no hover rule; pressing divides the button's brightness by 1.25.
        s += QStringLiteral("QDialog QPushButton:pressed { background: %1; }\n").arg(css(buttonBackground.darker(125)));
        s += QStringLiteral("QDialog QPushButton:disabled { background: %1; color: %2; }\n")
                 .arg(css(scheme.surfaceContainerHighest), css(muted));
        s += QStringLiteral("QDialog QLineEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 10px;"
                            " padding: 10px 12px; font-size: 15px; }\n")
                 .arg(css(cardColor), css(text), css(palette::phoneTrack));
        // Focus swaps the 1 px track-coloured border for a 2 px one.
        s += QStringLiteral("QDialog QLineEdit:focus { border: 2px solid %1; }\n").arg(css(palette::cyan));
    }
    s += QStringLiteral("QToolTip { color: white; background: #3A4556; border: none; padding: 4px 8px; }\n");
    s += QStringLiteral("QScrollArea { border: none; }\n");
    // Only the vertical scroll bar is styled, as a 10 px transparent groove.
    s += QStringLiteral("QScrollBar:vertical { background: transparent; width: 10px; margin: 4px 2px 4px 0; }\n");
    s += QStringLiteral("QScrollBar::handle:vertical { background: %1; border-radius: 4px; min-height: 40px; }\n")
             .arg(css(dark ? scheme.outline : QColor(0xC5, 0xCE, 0xD8)));
    // Zero-height arrow buttons leave only the handle and the groove.
    s += QStringLiteral("QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }\n");
    s += QStringLiteral("QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }\n");
    // Only themes that set sliderActive get slider rules.
    if (sliderActive.isValid()) {
        s += QStringLiteral("QSlider::groove:horizontal { height: 4px; background: %1; border-radius: 2px; }\n")
                 .arg(css(sliderInactive));
        s += QStringLiteral("QSlider::sub-page:horizontal { background: %1; border-radius: 2px; }\n")
                 .arg(css(sliderActive));
        // A -7px margin lets the 18 px handle overhang the 4 px groove by 7 px above and below: 4
        // + 2 × 7 = 18.
        s += QStringLiteral("QSlider::handle:horizontal { background: %1; width: 18px; height: 18px;"
                            " margin: -7px 0; border-radius: 9px; }\n")
                 .arg(css(sliderThumb));
    }
    return s;
}

// Sets the palette first, for anything the style sheet does not cover, and then the sheet itself.
void applyTheme(QWidget *root, const AppTheme &theme)
{
    QPalette p = root->palette();
    p.setColor(QPalette::Window, theme.pageBackground);
    p.setColor(QPalette::Base, theme.cardColor);
    p.setColor(QPalette::WindowText, theme.scheme.onSurface);
    p.setColor(QPalette::Text, theme.scheme.onSurface);
    p.setColor(QPalette::ButtonText, theme.scheme.onSurface);
    p.setColor(QPalette::Highlight, theme.scheme.primary);
    p.setColor(QPalette::HighlightedText, theme.scheme.onPrimary);
    p.setColor(QPalette::PlaceholderText, theme.scheme.onSurfaceVariant);
    root->setPalette(p);
    // Without this, root would not paint its Window colour behind its children.
    root->setAutoFillBackground(true);
    // A sheet set on root also applies to all of its descendants, including ones added later.
    root->setStyleSheet(theme.styleSheet());
}

} // namespace tw
