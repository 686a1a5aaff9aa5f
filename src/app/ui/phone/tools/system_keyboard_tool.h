#pragma once

#include "ui/phone/tools/tool_panel.h"

#include <memory>

class QPlainTextEdit;

namespace tw {

// Types on the desktop with the phone's own keyboard: the field's changes are
// diffed by length and sent as key presses; two rows of buttons send the keys
// the phone keyboard lacks.
class SystemKeyboardTool : public ToolPanel {
    Q_OBJECT
public:
    static const QString hintText;

    SystemKeyboardTool(ConnectionService &connection, std::function<void()> close, QWidget *parent = nullptr);
    SystemKeyboardTool(KeySender &sender, std::function<void()> close, QWidget *parent = nullptr);
    ~SystemKeyboardTool() override;

    QPlainTextEdit *field() const { return m_field; }
    QString rememberedText() const { return m_remembered; }
    QSize sizeHint() const override;

    // A button of the two rows by its label ("Tab", "⌫", "F5", …).
    void pressButton(const QString &label);
    void clearField();

    void _onTextChanged();
    // One typed character: a whole code point (two UTF-16 units outside the BMP).
    void _sendCharacter(const QString &c);
    void _sendWithShift(const QString &base);

protected:
    void showEvent(QShowEvent *e) override;

private:
    void build();
    void fitField();

    std::unique_ptr<KeySender> m_ownSender;
    KeySender &m_sender;
    QPlainTextEdit *m_field = nullptr;
    QString m_remembered;
    bool m_focusGiven = false;
};

} // namespace tw
