/*
 * Shows a rounded, coloured message bar whose text, colour and Ask Again button follow the state
 * of a remote-control access object. The constructor wires the button to askAgain and the access's
 * changed signal to redraw, then redraws once so the bar matches the current state from the start.
 */
#include "ui/desktop/remote_control_bar.h"

#include "platform/injection/remote_control_access.h"
#include "ui/widgets/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

namespace tw {

RemoteControlBar::RemoteControlBar(RemoteControlAccess *access, QWidget *parent)
    : QWidget(parent), m_access(access ? access : &RemoteControlAccess::instance()), m_label(new QLabel),
      m_askAgain(new QPushButton(QStringLiteral("Ask Again")))
{
    setObjectName(QStringLiteral("remoteControlBar"));
    m_label->setObjectName(QStringLiteral("remoteControlText"));
    m_label->setWordWrap(true);
    m_label->setStyleSheet(QStringLiteral("color: white; font-size: 14px;"));
    m_askAgain->setObjectName(QStringLiteral("askAgainButton"));
    m_askAgain->setCursor(Qt::PointingHandCursor);
    m_askAgain->setStyleSheet(QStringLiteral(
        "QPushButton { color: white; background: transparent; border: 1px solid white;"
        " border-radius: 8px; padding: 6px 12px; font-weight: 600; }"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(16, 12, 12, 12);
    row->setSpacing(12);
    row->addWidget(m_label, 1);
    row->addWidget(m_askAgain, 0, Qt::AlignVCenter);
    // The click goes straight to the access object; the bar learns the outcome only through a
    // later changed signal.
    connect(m_askAgain, &QPushButton::clicked, m_access, &RemoteControlAccess::askAgain);
    connect(m_access, &RemoteControlAccess::changed, this, &RemoteControlBar::redraw);
    redraw();
}

// Empty while hidden, because hiding leaves the previous state's label text in place.
QString RemoteControlBar::text() const { return isHidden() ? QString() : m_label->text(); }

void RemoteControlBar::redraw()
{
    using State = RemoteControlAccess::State;
    switch (m_access->state()) {
    case State::notNeeded:
    // Both states hide the bar and return before show, leaving the label, colour and button as
    // they were.
    case State::granted:
        hide();
        return;
    case State::waiting:
        m_label->setText(waitingText);
        m_background = palette::teal;
        m_askAgain->hide();
        break;
    case State::refused:
        m_label->setText(refusedText);
        m_background = palette::amber;
        m_askAgain->show();
        break;
    case State::failed:
        // The access's reason follows the fixed prefix, e.g. "Remote control stopped: " plus
        // whatever reason() returns.
        m_label->setText(failedText + m_access->reason());
        m_background = palette::red;
        m_askAgain->show();
        break;
    }
    show();
    // m_background is read only in paintEvent, so a repaint is asked for to show the new colour.
    update();
}

void RemoteControlBar::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(m_background);
    // Only the background is painted here; the label and button draw themselves on top as child
    // widgets.
    p.drawRoundedRect(QRectF(rect()), 10, 10);
}

} // namespace tw
