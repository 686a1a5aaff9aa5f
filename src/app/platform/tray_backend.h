#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace tw {

struct TrayMenuItem {
    QString key;   // empty for a separator
    QString label;
    bool isSeparator() const { return key.isEmpty(); }
};

// The tray icon platform service. Every operation answers "" or the error.
class TrayIconBackend : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual QString setIcon(const QString &path, int pointSize) = 0;
    virtual QString setToolTip(const QString &text) = 0;
    virtual QString setContextMenu(const QList<TrayMenuItem> &items) = 0;
    virtual QString popUpContextMenu() = 0;
    virtual QString destroy() = 0;

signals:
    void mouseDown();
    void rightMouseDown();
    void mouseUp();
    void menuItemClicked(const QString &key);
};

// QSystemTrayIcon. Without a system tray the icon cannot be shown; setIcon
// says so and everything else still works (the icon appears if a tray shows
// up later).
class SystemTrayBackend final : public TrayIconBackend {
    Q_OBJECT
public:
    explicit SystemTrayBackend(QObject *parent = nullptr);
    ~SystemTrayBackend() override;

    QString setIcon(const QString &path, int pointSize) override;
    QString setToolTip(const QString &text) override;
    QString setContextMenu(const QList<TrayMenuItem> &items) override;
    QString popUpContextMenu() override;
    QString destroy() override;

    QSystemTrayIcon *trayIcon() const { return m_icon; }
    QMenu *menu() const { return m_menu.get(); }

private:
    QSystemTrayIcon *m_icon = nullptr;
    std::unique_ptr<QMenu> m_menu;
};

} // namespace tw
