#pragma once

#include <QWidget>
#include <functional>

class QBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tw {

class ConnectionService;

// Where a tool's key presses go. The connection service in the program;
// tests hand in a recorder.
class KeySender {
public:
    virtual ~KeySender() = default;
    virtual void sendKey(const QString &name) = 0;
    virtual void sendKeyDown() = 0; // "shift" held
    virtual void sendKeyUp() = 0;   // "shift" released
};

// Key presses with an empty modifier list through the connection service.
class ConnectionKeySender : public KeySender {
public:
    explicit ConnectionKeySender(ConnectionService &connection) : m_connection(connection) {}
    void sendKey(const QString &name) override;
    void sendKeyDown() override;
    void sendKeyUp() override;

private:
    ConnectionService &m_connection;
};

// The frame every tool shares: a dark bottom card with rounded top corners,
// a header (icon, title, extra buttons, close) and a body column.
class ToolPanel : public QWidget {
    Q_OBJECT
public:
    ToolPanel(const QString &icon, const QString &title, std::function<void()> close, QWidget *parent = nullptr);

    QVBoxLayout *body() const { return m_body; }
    // Adds a small round button to the header, left of close.
    QPushButton *addHeaderButton(const QString &text, const QString &toolTip, const QString &objectName);

    // A dim note right after the title.
    QLabel *addTitleNote(const QString &text);

    static QString chipStyle();

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QBoxLayout *m_header;
    QVBoxLayout *m_body;
};

} // namespace tw
