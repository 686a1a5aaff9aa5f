/*
 * Keeps the single top-level MainWindow behind a QPointer: ensureInitialized creates it once and
 * destroyWindow deletes it. The window passes its close and minimise events to the manager, which
 * either lets a close through or, while preventing close, ignores it and tells the listeners.
 * Every operation before initialisation returns an error text instead of acting.
 */
#include "platform/window_manager.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QVBoxLayout>

namespace tw {

MainWindow::MainWindow(WindowManager *manager) : m_manager(manager)
{
    setObjectName(QStringLiteral("mainWindow"));
    // No margins or spacing, so the single widget from setContent fills the window.
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // The close is ignored here; listeners decide what follows, for example hiding the window.
    if (m_manager && m_manager->isPreventClose()) {
        event->ignore();
        m_manager->notifyClose();
        return;
    }
    QWidget::closeEvent(event);
}

void MainWindow::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Fires on any state change that leaves the minimised bit set, after the base class has
    // handled the event.
    if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized) && m_manager)
        m_manager->notifyMinimize();
}

WindowManager &WindowManager::instance()
{
    // Never destroyed: its window must go while the application still exists
    // (destroyWindow), not after main() returns.
    static WindowManager *manager = new WindowManager;
    return *manager;
}

WindowManager::WindowManager(QObject *parent) : QObject(parent) {}

WindowManager::~WindowManager() { destroyWindow(); }

QString WindowManager::ensureInitialized()
{
    if (m_window)
        return {};
    // A window needs a GUI application; under a plain QCoreApplication only the error is returned.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return QStringLiteral("no GUI application");
    m_window = new MainWindow(this);
    m_window->resize(defaultWidth, defaultHeight);
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // On a screen with 1000 pixels of available height the size stays 600x900; with 700 it
        // becomes min(900, 640) = 640 high; expandedTo then keeps at least 420x480, and the window
        // is centred in the available area.
        QSize size(defaultWidth, qMin(defaultHeight, area.height() - 60));
        size = size.expandedTo(QSize(420, 480));
        m_window->resize(size);
        m_window->move(area.center() - QPoint(size.width() / 2, size.height() / 2));
    }
    m_window->setMinimumSize(420, 480);
    return {};
}

void WindowManager::destroyWindow()
{
    // Deleting a null pointer does nothing, so repeated calls and the destructor's call are fine.
    delete m_window.data();
    m_window.clear();
}

QString WindowManager::setIcon(const QString &path)
{
    if (!m_window)
        return QStringLiteral("window manager not initialized");
    const QIcon icon(path);
    // The image must yield a 32x32 pixmap; otherwise the icon is left unchanged and an error
    // returned.
    if (icon.isNull() || icon.pixmap(32, 32).isNull())
        return QStringLiteral("could not load image ") + path;
    m_window->setWindowIcon(icon);
    return {};
}

QString WindowManager::show()
{
    if (!m_window)
        return QStringLiteral("window manager not initialized");
    // Only the minimised bit is cleared, so a maximised or full-screen state is kept.
    if (m_window->windowState() & Qt::WindowMinimized)
        m_window->setWindowState(m_window->windowState() & ~Qt::WindowMinimized);
    m_window->show();
    return {};
}

QString WindowManager::hide()
{
    if (!m_window)
        return QStringLiteral("window manager not initialized");
    m_window->hide();
    return {};
}

QString WindowManager::focus()
{
    if (!m_window)
        return QStringLiteral("window manager not initialized");
    m_window->raise();
    m_window->activateWindow();
    return {};
}

bool WindowManager::isVisible() const { return m_window && m_window->isVisible(); }

QString WindowManager::setContent(QWidget *root)
{
    if (!m_window)
        return QStringLiteral("window manager not initialized");
    auto *layout = m_window->layout();
    // Old content widgets are deleted later so one still on the call stack can finish; root must
    // not be null, and its title is copied only when non-empty.
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget())
            w->deleteLater();
        delete item;
    }
    layout->addWidget(root);
    if (!root->windowTitle().isEmpty())
        m_window->setWindowTitle(root->windowTitle());
    return {};
}

void WindowManager::addListener(WindowListener *listener)
{
    // Duplicates are ignored, so each listener is told once per event.
    if (!m_listeners.contains(listener))
        m_listeners.append(listener);
}

void WindowManager::removeListener(WindowListener *listener) { m_listeners.removeAll(listener); }

void WindowManager::notifyClose()
{
    // The copy lets a listener add or remove listeners during the call without disturbing the
    // loop.
    const auto listeners = m_listeners;
    for (WindowListener *l : listeners)
        l->onWindowClose();
}

void WindowManager::notifyMinimize()
{
    const auto listeners = m_listeners;
    for (WindowListener *l : listeners)
        l->onWindowMinimize();
}

} // namespace tw
