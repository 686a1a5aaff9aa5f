#pragma once

#include "desktop/tray_service.h"

#include <QStringList>

namespace tw::test {

// Stands in for the system tray, which the offscreen platform does not have.
// Records every call; an error text set here makes that call fail.
class FakeTrayBackend final : public TrayIconBackend {
    Q_OBJECT
public:
    QString setIcon(const QString &path, int pointSize) override
    {
        calls << QStringLiteral("setIcon");
        iconPath = path;
        iconPointSize = pointSize;
        return iconError;
    }
    QString setToolTip(const QString &text) override
    {
        calls << QStringLiteral("setToolTip");
        toolTip = text;
        return toolTipError;
    }
    QString setContextMenu(const QList<TrayMenuItem> &items) override
    {
        calls << QStringLiteral("setContextMenu");
        if (!menuError.isEmpty())
            return menuError;
        menu = items;
        return {};
    }
    QString popUpContextMenu() override
    {
        calls << QStringLiteral("popUpContextMenu");
        return popUpError;
    }
    QString destroy() override
    {
        calls << QStringLiteral("destroy");
        destroyed = true;
        return destroyError;
    }

    // Drives the tray like a user would.
    void leftClick() { emit mouseDown(); emit mouseUp(); }
    void rightClick() { emit rightMouseDown(); }
    void choose(const QString &key) { emit menuItemClicked(key); }

    QStringList calls;
    QString iconPath;
    int iconPointSize = 0;
    QString toolTip;
    QList<TrayMenuItem> menu;
    bool destroyed = false;
    QString iconError, toolTipError, menuError, popUpError, destroyError;
};

} // namespace tw::test
