#pragma once

#include "platform/injection/input_injector.h"

#include <QSet>
#include <QStringList>

namespace tw {

// Keeps every action as one line of text, e.g. "move 3,4", "down left 3,4",
// "up middle 3,4", "vscroll -2", "key 0 down", "key 8 down flags=0x100000", "text é",
// "named mediaplay down". For tests.
class RecordingInjector final : public InputInjector {
public:
    struct Options {
        bool openOk = true;
        QString openError = QStringLiteral("no backend");
        bool textPath = false;          // can type characters without a table entry
        QSet<QString> namedKeys;        // names without an entry it can press
        int zoomModifier = vk::command;
        QString platform = QStringLiteral("Recording");
        QString facility = QStringLiteral("log");
        std::optional<Area> area;       // the screen, when it tells one
        bool readsPointer = false;      // tells where the pointer is
    };

    RecordingInjector() = default;
    explicit RecordingInjector(Options options) : m_options(std::move(options)) {}

    QStringList actions;
    // Where the system's pointer is, when readsPointer: moved by moveTo and
    // button(), and by tests standing in for the desktop's own mouse.
    QPointF pointer;
    int pointerReads = 0;

    bool open(QString *error) override;
    QString platformName() const override { return m_options.platform; }
    QString facilityName() const override { return m_options.facility; }
    void moveTo(double x, double y) override;
    void button(PointerButton button, bool down, double x, double y) override;
    void scrollVertical(int lines) override;
    void scrollHorizontal(int lines) override;
    void key(int keyCode, bool down, quint64 flags) override;
    bool text(const QString &character) override;
    bool namedKey(const QString &name, bool down) override;
    int zoomModifierKey() const override { return m_options.zoomModifier; }
    std::optional<Area> pointerArea() const override { return m_options.area; }
    std::optional<QPointF> pointerPosition() override;

private:
    Options m_options;
};

} // namespace tw
