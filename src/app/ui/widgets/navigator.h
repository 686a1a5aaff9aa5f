#pragma once

#include <QList>
#include <QWidget>

class QStackedLayout;

namespace tw {

// A screen that reacts to the system back action itself (the trackpad runs
// its leave sequence) implements this; others are simply popped.
class BackHandler {
public:
    virtual ~BackHandler() = default;
    // True when the screen took care of the back action.
    virtual bool handleBack() = 0;
};

// Hosts the screens of a root: push, replace with a cross-fade, pop. Owns
// every screen it shows; a screen that leaves the stack is deleted.
class Navigator : public QWidget {
    Q_OBJECT
public:
    explicit Navigator(QWidget *parent = nullptr);

    void push(QWidget *screen);
    // Replaces the top screen; the old one fades out over fadeMs.
    void replace(QWidget *screen, int fadeMs = 300);
    // Removes the top screen unless it is the only one; false when nothing was popped.
    bool pop();
    // The system back action: the top screen's BackHandler when it has one,
    // otherwise pop. False when nothing happened.
    bool back();

    QWidget *current() const;
    int depth() const { return int(m_stack.size()); }

signals:
    void currentChanged(QWidget *screen);

private:
    void crossFade(QWidget *from, int fadeMs);

    QStackedLayout *m_layout;
    QList<QWidget *> m_stack;
};

} // namespace tw
