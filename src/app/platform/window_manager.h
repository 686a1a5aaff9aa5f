#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QWidget>

namespace tw {

class WindowManager;

// Told about the main window's close button and minimising.
class WindowListener {
public:
    virtual ~WindowListener() = default;
    virtual void onWindowClose() {}
    virtual void onWindowMinimize() {}
};

// The desktop role's one top-level window. While its manager prevents
// closing, the close button only raises the close event.
class MainWindow : public QWidget {
    Q_OBJECT
public:
    explicit MainWindow(WindowManager *manager);

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    WindowManager *m_manager;
};

// Shows, hides and focuses the main window and reports its close and
// minimise events to listeners. Every operation answers "" or an error text.
class WindowManager : public QObject {
    Q_OBJECT
public:
    static WindowManager &instance();

    explicit WindowManager(QObject *parent = nullptr);
    ~WindowManager() override;

    // Creates the (hidden) main window once.
    QString ensureInitialized();
    bool isInitialized() const { return !m_window.isNull(); }
    MainWindow *window() const { return m_window; }
    // Deletes the window (at shutdown, while the application still exists).
    void destroyWindow();

    void setPreventClose(bool prevent) { m_preventClose = prevent; }
    bool isPreventClose() const { return m_preventClose; }

    QString setIcon(const QString &path);
    QString show();
    QString hide();
    QString focus();
    bool isVisible() const;

    // Makes root the window's content (and its title the window's title).
    QString setContent(QWidget *root);

    void addListener(WindowListener *listener);
    void removeListener(WindowListener *listener);

    // Called by the window.
    void notifyClose();
    void notifyMinimize();

    static constexpr int defaultWidth = 600;
    static constexpr int defaultHeight = 900;

private:
    QPointer<MainWindow> m_window;
    bool m_preventClose = false;
    QList<WindowListener *> m_listeners;
};

} // namespace tw
