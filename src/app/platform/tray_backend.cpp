#include "platform/tray_backend.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QIcon>
#include <QMenu>
#include <QStyle>
#include <QSystemTrayIcon>

namespace tw {

// --- QSystemTrayIcon backend -------------------------------------------------

SystemTrayBackend::SystemTrayBackend(QObject *parent)
    : TrayIconBackend(parent), m_icon(new QSystemTrayIcon(this))
{
    connect(m_icon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            emit mouseDown();
        else if (reason == QSystemTrayIcon::Context)
            emit rightMouseDown();
    });
}

SystemTrayBackend::~SystemTrayBackend() = default;

QString SystemTrayBackend::setIcon(const QString &path, int pointSize)
{
    if (!m_icon)
        return QStringLiteral("tray icon removed");
    QIcon icon(path);
    QString error;
    if (icon.isNull() || icon.pixmap(pointSize, pointSize).isNull()) {
        error = QStringLiteral("could not load image ") + path;
        icon = QApplication::style()->standardIcon(QStyle::SP_ComputerIcon);
    }
    m_icon->setIcon(icon);
    // Shown even without a tray: Qt adds it when one appears later.
    m_icon->show();
    if (error.isEmpty() && !QSystemTrayIcon::isSystemTrayAvailable())
        error = QStringLiteral("no system tray available");
    return error;
}

QString SystemTrayBackend::setToolTip(const QString &text)
{
    if (!m_icon)
        return QStringLiteral("tray icon removed");
    m_icon->setToolTip(text);
    return {};
}

QString SystemTrayBackend::setContextMenu(const QList<TrayMenuItem> &items)
{
    if (!m_icon)
        return QStringLiteral("tray icon removed");
    auto menu = std::make_unique<QMenu>();
    for (const TrayMenuItem &item : items) {
        if (item.isSeparator()) {
            menu->addSeparator();
            continue;
        }
        QAction *action = menu->addAction(item.label);
        action->setData(item.key);
        connect(action, &QAction::triggered, this, [this, key = item.key] { emit menuItemClicked(key); });
    }
    m_icon->setContextMenu(menu.get());
    m_menu = std::move(menu);
    return {};
}

QString SystemTrayBackend::popUpContextMenu()
{
    if (!m_menu)
        return QStringLiteral("no context menu");
    // Most trays open the attached menu themselves on a right click.
    if (!m_menu->isVisible())
        m_menu->popup(QCursor::pos());
    return {};
}

QString SystemTrayBackend::destroy()
{
    if (!m_icon)
        return {};
    m_icon->hide();
    // Quit usually comes from this very menu, and Qt still works on the menu
    // after the action's handlers return: both go once the event loop has
    // control again (also when it is leaving, at the end of exec()).
    m_icon->deleteLater();
    m_icon = nullptr;
    if (m_menu)
        m_menu.release()->deleteLater();
    return {};
}

} // namespace tw
