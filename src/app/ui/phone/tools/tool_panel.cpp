#include "ui/phone/tools/tool_panel.h"

#include "platform/phone_platform.h"
#include "phone/connection_service.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace tw {

void ConnectionKeySender::sendKey(const QString &name) { m_connection.sendKey(name); }
void ConnectionKeySender::sendKeyDown() { m_connection.sendKeyDown(); }
void ConnectionKeySender::sendKeyUp() { m_connection.sendKeyUp(); }

QString ToolPanel::chipStyle()
{
    return QStringLiteral("QPushButton { background: #2A2A44; color: white; border: none; border-radius: 10px;"
                          " padding: 8px 12px; font-weight: 600; font-size: 13px; }"
                          "QPushButton:pressed { background: #3D3D66; }"
                          "QPushButton:disabled { color: #6A6A88; background: #22223A; }");
}

ToolPanel::ToolPanel(const QString &icon, const QString &title, std::function<void()> close, QWidget *parent)
    : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 12, 12, 16);
    column->setSpacing(10);
    m_header = new QHBoxLayout;
    m_header->setSpacing(8);
    auto *glyph = new QLabel(icon, this);
    glyph->setStyleSheet(QStringLiteral("color: #8FA8FF; font-size: 18px;"));
    auto *heading = new QLabel(title, this);
    heading->setObjectName(QStringLiteral("toolTitle"));
    heading->setStyleSheet(QStringLiteral("color: white; font-size: 16px; font-weight: 700;"));
    m_header->addWidget(glyph);
    m_header->addWidget(heading, 1);
    auto *closeButton = addHeaderButton(QStringLiteral("✕"), QStringLiteral("Close"), QStringLiteral("toolCloseButton"));
    connect(closeButton, &QPushButton::clicked, this, [close] { close(); });
    column->addLayout(m_header);
    m_body = new QVBoxLayout;
    m_body->setSpacing(10);
    column->addLayout(m_body, 1);
}

QLabel *ToolPanel::addTitleNote(const QString &text)
{
    auto *note = new QLabel(text, this);
    note->setStyleSheet(QStringLiteral("color: #9A9AB8; font-size: 12px;"));
    m_header->setStretch(1, 0);
    m_header->insertWidget(2, note, 1);
    return note;
}

QPushButton *ToolPanel::addHeaderButton(const QString &text, const QString &toolTip, const QString &objectName)
{
    auto *b = new QPushButton(text, this);
    b->setObjectName(objectName);
    b->setToolTip(toolTip);
    b->setFixedSize(36, 36);
    b->setFocusPolicy(Qt::NoFocus);
    b->setStyleSheet(QStringLiteral("QPushButton { background: #2A2A44; color: white; border: none;"
                                    " border-radius: 18px; font-size: 14px; }"
                                    "QPushButton:pressed { background: #3D3D66; }"));
    // extra buttons go left of close, which is always last
    m_header->insertWidget(m_header->count() > 2 ? m_header->count() - 1 : m_header->count(), b);
    return b;
}

void ToolPanel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1C, 0x1C, 0x2E));
    // only the top corners are rounded: the bottom ones sit below the edge
    p.drawRoundedRect(QRectF(rect()).adjusted(0, 0, 0, 24), 20, 20);
}

} // namespace tw
