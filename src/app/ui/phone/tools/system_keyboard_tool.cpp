#include "ui/phone/tools/system_keyboard_tool.h"

#include "platform/phone_platform.h"
#include "protocol/key_names.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QResizeEvent>
#include <QTextBlock>
#include <QTimer>

namespace tw {

const QString SystemKeyboardTool::hintText =
    QStringLiteral("Type here — text goes to your PC\nTry: ! @ # $ % ? (shifted symbols)");

namespace {
struct KeyButton {
    const char *label;
    const char *name; // empty: a gap
};
const KeyButton kSpecialRow[] = {{"Tab", "tab"}, {"Esc", "escape"}, {"Enter", "enter"}, {"⌫", "backspace"},
                                 {"", ""},       {"↑", "up"},       {"↓", "down"},      {"←", "left"},
                                 {"→", "right"}};
const KeyButton kModifierRow[] = {{"Ctrl", "ctrl"}, {"Alt", "alt"}, {"Shift", "shift"}, {"Win/Cmd", "meta"}, {"", ""},
                                  {"F1", "f1"},     {"F2", "f2"},   {"F3", "f3"},       {"F4", "f4"},        {"F5", "f5"},
                                  {"F6", "f6"},     {"F7", "f7"},   {"F8", "f8"},       {"F9", "f9"},        {"F10", "f10"},
                                  {"F11", "f11"},   {"F12", "f12"}};

// Key chips in reading order, wrapped onto as many lines as the width needs;
// a gap separates groups on the same line.
class KeyFlow : public QWidget {
public:
    static constexpr int spacing = 6;
    static constexpr int gap = 14;

    explicit KeyFlow(QWidget *parent) : QWidget(parent)
    {
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    void addButton(QPushButton *b)
    {
        m_items.append({b, m_gapBefore});
        m_gapBefore = false;
    }
    void addGap() { m_gapBefore = true; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return place(width, false); }
    QSize sizeHint() const override
    {
        int w = 0;
        for (const Item &item : m_items)
            w += item.button->sizeHint().width() + spacing + (item.gapBefore ? gap : 0);
        return {w, heightForWidth(w)};
    }
    QSize minimumSizeHint() const override
    {
        int w = 0;
        for (const Item &item : m_items)
            w = std::max(w, item.button->sizeHint().width());
        return {w, heightForWidth(w)};
    }

protected:
    void resizeEvent(QResizeEvent *) override { place(width(), true); }

private:
    struct Item {
        QPushButton *button;
        bool gapBefore;
    };
    int place(int width, bool apply) const
    {
        int x = 0, y = 0, lineHeight = 0;
        for (const Item &item : m_items) {
            const QSize size = item.button->sizeHint();
            int left = x == 0 ? 0 : x + spacing + (item.gapBefore ? gap : 0);
            if (x > 0 && left + size.width() > width) {
                y += lineHeight + spacing;
                left = 0;
                lineHeight = 0;
            }
            if (apply)
                item.button->setGeometry(left, y, size.width(), size.height());
            x = left + size.width();
            lineHeight = std::max(lineHeight, size.height());
        }
        return y + lineHeight;
    }

    QList<Item> m_items;
    bool m_gapBefore = false;
};

} // namespace

SystemKeyboardTool::SystemKeyboardTool(ConnectionService &connection, std::function<void()> close, QWidget *parent)
    : ToolPanel(QStringLiteral("⌨"), QStringLiteral("System Keyboard"), std::move(close), parent)
    , m_ownSender(std::make_unique<ConnectionKeySender>(connection))
    , m_sender(*m_ownSender)
{
    build();
}

SystemKeyboardTool::SystemKeyboardTool(KeySender &sender, std::function<void()> close, QWidget *parent)
    : ToolPanel(QStringLiteral("⌨"), QStringLiteral("System Keyboard"), std::move(close), parent)
    , m_sender(sender)
{
    build();
}

SystemKeyboardTool::~SystemKeyboardTool()
{
    if (m_field)
        disconnect(m_field, nullptr, this, nullptr);
}

void SystemKeyboardTool::build()
{
    auto *clear = addHeaderButton(QStringLiteral("⌧"), QStringLiteral("Clear local field"), QStringLiteral("clearButton"));
    connect(clear, &QPushButton::clicked, this, [this] { clearField(); });

    // The rows wrap instead of scrolling sideways: a strip that scrolls by
    // swipe only hides F11 and F12 from a mouse, and its hidden scroll bar
    // hides that anything is there at all.
    auto addRow = [this](const KeyButton *begin, const KeyButton *end) {
        auto *strip = new KeyFlow(this);
        strip->setObjectName(QStringLiteral("keyRow"));
        for (auto *k = begin; k != end; ++k) {
            if (!*k->label) {
                strip->addGap();
                continue;
            }
            const QString label = QString::fromUtf8(k->label);
            auto *b = new QPushButton(label, strip);
            b->setObjectName(QStringLiteral("key_") + label);
            b->setFocusPolicy(Qt::NoFocus);
            b->setStyleSheet(chipStyle());
            connect(b, &QPushButton::clicked, this, [this, label] { pressButton(label); });
            strip->addButton(b);
        }
        body()->addWidget(strip);
    };
    addRow(std::begin(kSpecialRow), std::end(kSpecialRow));
    addRow(std::begin(kModifierRow), std::end(kModifierRow));

    m_field = new QPlainTextEdit(this);
    m_field->setObjectName(QStringLiteral("keyboardField"));
    m_field->setPlaceholderText(hintText);
    m_field->setTabChangesFocus(true);
    m_field->setStyleSheet(QStringLiteral("QPlainTextEdit { background: #11111F; color: white; border: 1px solid #34345A;"
                                          " border-radius: 12px; padding: 6px; font-size: 15px; }"));
    connect(m_field, &QPlainTextEdit::textChanged, this, &SystemKeyboardTool::_onTextChanged);
    body()->addWidget(m_field);
    fitField();
}

QSize SystemKeyboardTool::sizeHint() const
{
    return {412, ToolPanel::sizeHint().height()};
}

void SystemKeyboardTool::fitField()
{
    // two to five lines, growing with the content
    const int line = m_field->fontMetrics().lineSpacing();
    int lines = 0;
    for (QTextBlock b = m_field->document()->begin(); b.isValid(); b = b.next())
        lines += std::max(1, b.layout() ? b.layout()->lineCount() : 1);
    lines = std::clamp(lines, 2, 5);
    const int h = lines * line + 34;
    if (m_field->height() != h || m_field->minimumHeight() != h) {
        m_field->setFixedHeight(h);
        updateGeometry();
        if (parentWidget())
            QMetaObject::invokeMethod(parentWidget(), [p = parentWidget()] {
                QResizeEvent e(p->size(), p->size());
                QCoreApplication::sendEvent(p, &e);
            }, Qt::QueuedConnection);
    }
}

void SystemKeyboardTool::showEvent(QShowEvent *e)
{
    ToolPanel::showEvent(e);
    if (m_focusGiven)
        return;
    m_focusGiven = true;
    // after the first frame, so the keyboard comes up over a drawn panel
    QTimer::singleShot(0, this, [this] { m_field->setFocus(Qt::OtherFocusReason); });
}

void SystemKeyboardTool::pressButton(const QString &label)
{
    PhonePlatform::instance().lightHaptic();
    QString name;
    for (const auto &k : kSpecialRow)
        if (QString::fromUtf8(k.label) == label && *k.label)
            name = QString::fromLatin1(k.name);
    for (const auto &k : kModifierRow)
        if (QString::fromUtf8(k.label) == label && *k.label)
            name = QString::fromLatin1(k.name);
    if (name.isEmpty())
        return;
    if (name == keys::enter) {
        m_sender.sendKey(name);
        // remembered before the listener sees it, so the line break is not sent twice
        m_remembered = m_field->toPlainText() + QLatin1Char('\n');
        m_field->moveCursor(QTextCursor::End);
        m_field->insertPlainText(QStringLiteral("\n"));
        m_remembered = m_field->toPlainText();
        return;
    }
    if (name == keys::backspace) {
        const QString text = m_field->toPlainText();
        if (text.isEmpty()) {
            m_sender.sendKey(name);
            return;
        }
        // The whole last character, both halves of a surrogate pair; the
        // listener sends the one backspace.
        const qsizetype cut = text.size() >= 2 && text.back().isLowSurrogate() && text.at(text.size() - 2).isHighSurrogate() ? 2 : 1;
        m_field->setPlainText(text.left(text.size() - cut));
        m_field->moveCursor(QTextCursor::End);
        return;
    }
    m_sender.sendKey(name);
}

void SystemKeyboardTool::clearField()
{
    m_remembered.clear();
    m_field->clear();
}

void SystemKeyboardTool::_onTextChanged()
{
    const QString text = m_field->toPlainText();
    fitField();
    if (text == m_remembered)
        return;
    // Counted in code points, not UTF-16 units: an emoji is one key on the
    // desktop, and half of a surrogate pair would arrive as "?".
    const QList<uint> now = text.toUcs4();
    const QList<uint> before = m_remembered.toUcs4();
    if (now.size() > before.size()) {
        for (qsizetype i = before.size(); i < now.size(); ++i)
            _sendCharacter(QString::fromUcs4(reinterpret_cast<const char32_t *>(&now[i]), 1));
    } else {
        for (qsizetype i = now.size(); i < before.size(); ++i)
            m_sender.sendKey(keys::backspace);
    }
    m_remembered = text;
}

void SystemKeyboardTool::_sendCharacter(const QString &c)
{
    const keys::TypedKey typed = keys::typedKey(c);
    if (typed.shift)
        _sendWithShift(typed.key);
    else
        m_sender.sendKey(typed.key);
}

void SystemKeyboardTool::_sendWithShift(const QString &base)
{
    m_sender.sendKeyDown();
    m_sender.sendKey(base);
    m_sender.sendKeyUp();
}

} // namespace tw
