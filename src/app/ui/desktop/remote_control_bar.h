#pragma once

#include <QWidget>

class QLabel;
class QPushButton;

namespace tw {

class RemoteControlAccess;

// The server screen's message bar for desktops that must allow remote
// control first (Wayland): says so while the desktop's dialog is open, and
// after a refusal offers to ask again. Hidden whenever nothing is to be said.
class RemoteControlBar : public QWidget {
    Q_OBJECT
public:
    static inline const QString waitingText = QStringLiteral("Allow remote control in the dialog your desktop shows");
    static inline const QString refusedText =
        QStringLiteral("Remote control was not allowed, so the phone cannot move the pointer.");
    static inline const QString failedText = QStringLiteral("Remote control stopped: ");

    // access: the process-wide one when null.
    explicit RemoteControlBar(RemoteControlAccess *access = nullptr, QWidget *parent = nullptr);

    QString text() const;
    QPushButton *askAgainButton() const { return m_askAgain; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void redraw();

    RemoteControlAccess *m_access;
    QLabel *m_label;
    QPushButton *m_askAgain;
    QColor m_background;
};

} // namespace tw
