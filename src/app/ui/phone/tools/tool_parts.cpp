#include "ui/phone/tools/tool_parts.h"

#include "phone/connection_service.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

namespace tw {

FileTransferClient::Options desktopClientOptions(const std::optional<FileTransferClient::Options> &chosen,
                                                 const ConnectionService &connection)
{
    if (chosen)
        return *chosen;
    FileTransferClient::Options o;
    o.host = connection.serverIp();
    o.serverKeyId = connection.serverKeyId();
    return o;
}

void clearLaterRows(QLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            w->hide();
            QObjectList named = w->findChildren<QObject *>();
            named << w;
            for (QObject *o : named)
                o->setObjectName(QString());
            w->deleteLater();
        }
        delete item;
    }
}

QHBoxLayout *addChipStrip(QWidget *owner, QVBoxLayout *body)
{
    auto *strip = new QWidget;
    auto *chips = new QHBoxLayout(strip);
    chips->setContentsMargins(0, 0, 0, 0);
    chips->setSpacing(6);
    auto *scroll = new QScrollArea(owner);
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"
                                         "QScrollBar:horizontal { height: 0px; }"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setFixedHeight(42);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(strip);
    body->addWidget(scroll);
    return chips;
}

OutputPane addOutputPane(QWidget *owner, QVBoxLayout *body, const QString &placeholderName)
{
    OutputPane pane;
    pane.stack = new QStackedLayout;
    pane.placeholder = new QLabel(owner);
    pane.placeholder->setObjectName(placeholderName);
    pane.placeholder->setAlignment(Qt::AlignCenter);
    pane.placeholder->setWordWrap(true);
    pane.placeholder->setStyleSheet(QStringLiteral("color: #8A8AA8; font-size: 13px;"));
    pane.view = new QPlainTextEdit(owner);
    pane.view->setReadOnly(true);
    pane.view->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    pane.view->setStyleSheet(QStringLiteral("QPlainTextEdit { background: #0E0E18; color: #D8F5D8;"
                                            " border: none; border-radius: 10px; padding: 6px; }"));
    pane.stack->addWidget(pane.placeholder);
    pane.stack->addWidget(pane.view);
    body->addLayout(pane.stack, 1);
    return pane;
}

void OutputPane::show(const QString &output, const QString &note)
{
    if (view->toPlainText() != output)
        view->setPlainText(output);
    placeholder->setText(note);
    stack->setCurrentWidget(output.isEmpty() ? static_cast<QWidget *>(placeholder) : view);
}

void OutputPane::scrollToEnd()
{
    // after the layout has taken in the new text
    QTimer::singleShot(0, view, [v = view] {
        if (v->isVisible())
            v->verticalScrollBar()->setValue(v->verticalScrollBar()->maximum());
    });
}

QLineEdit *makeCommandField(QWidget *owner, const QString &objectName, const QString &placeholder)
{
    auto *field = new QLineEdit(owner);
    field->setObjectName(objectName);
    field->setPlaceholderText(placeholder);
    field->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    field->setStyleSheet(QStringLiteral("QLineEdit { background: #11111F; color: white; border: 1px solid #34345A;"
                                        " border-radius: 10px; padding: 8px; }"));
    return field;
}

QPushButton *makeCommandButton(QWidget *owner, const QString &objectName, const QString &text,
                               const QString &background)
{
    auto *button = new QPushButton(text, owner);
    button->setObjectName(objectName);
    button->setFixedSize(40, 40);
    button->setFocusPolicy(Qt::NoFocus);
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none;"
                                         " border-radius: 10px; font-size: 16px; }")
                              .arg(background));
    return button;
}

QSize commandToolSize(const QWidget *tool)
{
    const int room = tool->parentWidget() ? tool->parentWidget()->height() : 915;
    return {412, std::min(room, std::max(220, int(room * 0.8)))};
}

} // namespace tw
