/*
 * Keeps a stack of screen widgets mirrored in a QStackedLayout, with the list's last entry being
 * the one shown. push adds and shows a screen, replace swaps the top one with an optional
 * cross-fade, pop removes the top one but never the last, and back lets the top screen's
 * BackHandler act before falling back to pop. A screen leaving the stack is taken out of the
 * layout and handed to deleteLater, and currentChanged reports each newly shown screen.
 */
#include "ui/widgets/navigator.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QStackedLayout>
#include <QVariantAnimation>

namespace tw {

Navigator::Navigator(QWidget *parent) : QWidget(parent), m_layout(new QStackedLayout(this))
{
    // Zero margins let each screen fill the whole navigator.
    m_layout->setContentsMargins(0, 0, 0, 0);
}

QWidget *Navigator::current() const { return m_stack.isEmpty() ? nullptr : m_stack.last(); }

void Navigator::push(QWidget *screen)
{
    m_stack.append(screen);
    m_layout->addWidget(screen);
    m_layout->setCurrentWidget(screen);
    emit currentChanged(screen);
}

void Navigator::replace(QWidget *screen, int fadeMs)
{
    QWidget *old = current();
    // The fade has to start before the old screen leaves the layout, because it grabs a picture of
    // it; a hidden navigator or a fadeMs of 0 or less swaps at once.
    if (old && fadeMs > 0 && isVisible())
        crossFade(old, fadeMs);
    // On an empty stack there is nothing to remove, so replace acts like push.
    if (old) {
        m_stack.removeLast();
        m_layout->removeWidget(old);
        old->deleteLater();
    }
    push(screen);
}

bool Navigator::pop()
{
    if (m_stack.size() < 2)
        return false;
    QWidget *old = m_stack.takeLast();
    m_layout->removeWidget(old);
    old->deleteLater();
    m_layout->setCurrentWidget(m_stack.last());
    emit currentChanged(m_stack.last());
    return true;
}

bool Navigator::back()
{
    // A null current() casts to a null handler, so an empty stack goes straight to pop, which
    // returns false.
    if (auto *handler = dynamic_cast<BackHandler *>(current()); handler && handler->handleBack())
        return true;
    return pop();
}

void Navigator::crossFade(QWidget *from, int fadeMs)
{
    // A still picture of the old screen fades out above the new one.
    auto *still = new QLabel(this);
    still->setPixmap(from->grab());
    still->setGeometry(from->geometry());
    auto *effect = new QGraphicsOpacityEffect(still);
    still->setGraphicsEffect(effect);
    still->show();
    still->raise();
    // Parented to the still, the animation goes away with it once finished triggers its
    // deleteLater.
    auto *fade = new QVariantAnimation(still);
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    fade->setDuration(fadeMs);
    connect(fade, &QVariantAnimation::valueChanged, effect,
            [effect](const QVariant &v) { effect->setOpacity(v.toDouble()); });
    connect(fade, &QVariantAnimation::finished, still, &QObject::deleteLater);
    fade->start();
}

} // namespace tw
