// The server screen's part in approving new phones: the question (with the
// code a paired phone shows too), the status line while it is open or while
// an unencrypted phone is connected, and the trusted phones row. The
// decisions themselves are the session's (its input server and trusted list).
#include "ui/desktop/server_screen.h"

#include "desktop/tray_service.h"
#include "ui/widgets/status_light.h"
#include "ui/widgets/theme.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tw {

QString ServerScreen::approvalText(const PendingApproval &pending)
{
    const QString what = QStringLiteral(" wants to control this computer: pointer, keyboard, files and commands.");
    if (!pending.sealed)
        return pending.address + what
            + QStringLiteral("\nThis phone is not encrypted: others on this network could read or fake what it sends.");
    const QString name = pending.name.isEmpty() ? pending.address
                                                : QStringLiteral("\u201C%1\u201D (%2)").arg(pending.name, pending.address);
    return name + what + QStringLiteral("\nAllow it only if the phone shows this code:");
}

QString ServerScreen::groupedCode(const QString &code)
{
    return code.size() == 6 ? code.left(3) + u' ' + code.mid(3) : code;
}

QString ServerScreen::trustedPhoneText(const TrustedPhone &phone)
{
    if (!phone.sealed())
        return phone.address + QStringLiteral(" · not encrypted");
    return phone.name.isEmpty() ? QStringLiteral("Unnamed phone") : phone.name;
}

void ServerScreen::applyApprovalStatus()
{
    redrawTrustedPhones();
    // A phone speaking the old plain protocol is said to be one.
    if (m_session->state() == ServerState::clientConnected && !m_session->clientSealed()
        && !m_session->clientAddress().isEmpty())
        m_statusSubtitle->setText(m_session->clientAddress() + QStringLiteral(" — not encrypted"));
    // A connected phone keeps its line; otherwise the wait is what matters.
    const PendingApproval waiting = m_session->pendingApproval();
    if (waiting.isEmpty() || m_session->state() != ServerState::waitingForClient)
        return;
    m_statusLight->setColor(palette::amber);
    m_statusTitle->setText(QStringLiteral("Waiting for approval"));
    m_statusSubtitle->setText(waiting.sealed && !waiting.name.isEmpty()
                                  ? QStringLiteral("%1 (%2)").arg(waiting.name, waiting.address)
                                  : waiting.address + (waiting.sealed ? QString() : QStringLiteral(" — not encrypted")));
}

void ServerScreen::onApprovalChanged()
{
    redraw();
    const PendingApproval pending = m_session->pendingApproval();
    if (m_approvalDialog && !(m_approvalShown == pending)) {
        // Answered elsewhere, the phone went away, or another one (another
        // code) took its place: the question on screen is moot.
        AppDialog *stale = m_approvalDialog;
        m_approvalDialog.clear();
        stale->disconnect(this);
        stale->reject();
    }
    if (pending.isEmpty() || m_approvalDialog)
        return;
    auto *dialog = new AppDialog(IconKind::info, palette::amber, QStringLiteral("Allow this phone?"),
                                 approvalText(pending),
                                 {{QStringLiteral("deny"), QStringLiteral("Deny")},
                                  {QStringLiteral("allow"), QStringLiteral("Allow"), QStringLiteral("filled")}},
                                 this);
    dialog->setObjectName(QStringLiteral("approvalDialog"));
    // Found by its question on the desktop, beside the main window.
    dialog->setWindowTitle(QStringLiteral("Allow this phone?"));
    dialog->setProperty("address", pending.address);
    if (pending.sealed) {
        auto *code = new QLabel(groupedCode(pending.code));
        code->setObjectName(QStringLiteral("approvalCode"));
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPixelSize(44);
        mono.setBold(true);
        code->setFont(mono);
        code->setAlignment(Qt::AlignCenter);
        code->setAccessibleName(QStringLiteral("Pairing code ") + groupedCode(pending.code));
        if (auto *column = qobject_cast<QVBoxLayout *>(dialog->layout()))
            column->insertWidget(3, code); // after the icon, the title and the body
    }
    m_approvalDialog = dialog;
    m_approvalShown = pending;
    // The answer is about the phone shown, whatever waits by the time it comes.
    connect(dialog, &AppDialog::chosen, this, [this, pending](const QString &key) {
        m_approvalDialog.clear();
        m_approvalShown = PendingApproval{};
        if (key == QLatin1String("allow"))
            m_session->allowPhone(pending.address, pending.code);
        else
            m_session->denyPhone(pending.address, pending.code);
    });
    // Someone must see it even while the window sits in the tray; the window
    // comes up first so that the question is mapped above it.
    m_tray->showWindow();
    dialog->open();
    dialog->raise();
}

QWidget *ServerScreen::buildTrustedPhonesRow()
{
    m_trustedRow = new QWidget;
    m_trustedRow->setObjectName(QStringLiteral("trustedPhonesRow"));
    auto *title = new QLabel(QStringLiteral("Trusted phones"));
    title->setProperty("role", QStringLiteral("value"));
    m_trustedCount = new QLabel;
    m_trustedCount->setObjectName(QStringLiteral("trustedPhonesCount"));
    m_trustedCount->setProperty("role", QStringLiteral("muted"));
    m_trustedCount->setWordWrap(true); // a narrow window wraps it rather than widening the page
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(title);
    texts->addWidget(m_trustedCount);
    m_forgetButton = new QPushButton(QStringLiteral("Forget all"));
    m_forgetButton->setObjectName(QStringLiteral("forgetTrustedPhones"));
    m_forgetButton->setProperty("variant", QStringLiteral("outlined"));
    m_forgetButton->setCursor(Qt::PointingHandCursor);
    connect(m_forgetButton, &QPushButton::clicked, this, &ServerScreen::confirmForgetAll);
    auto *head = new QHBoxLayout;
    head->setSpacing(16);
    head->addLayout(texts, 1);
    head->addWidget(m_forgetButton, 0, Qt::AlignVCenter);
    m_trustedList = new QVBoxLayout;
    m_trustedList->setContentsMargins(0, 4, 0, 0);
    m_trustedList->setSpacing(4);
    auto *column = new QVBoxLayout(m_trustedRow);
    column->setContentsMargins(0, 6, 0, 6);
    column->setSpacing(4);
    column->addLayout(head);
    column->addLayout(m_trustedList);
    redrawTrustedPhones();
    return m_trustedRow;
}

void ServerScreen::confirmForgetAll()
{
    AppDialog *dialog = _showAppDialog(
        IconKind::error, palette::red, QStringLiteral("Forget all trusted phones?"),
        QStringLiteral("Every phone will have to be allowed again the next time it connects."),
        {{QStringLiteral("cancel"), QStringLiteral("Cancel")},
         {QStringLiteral("forget"), QStringLiteral("Forget all"), QStringLiteral("danger")}});
    dialog->setObjectName(QStringLiteral("forgetAllDialog"));
    dialog->setWindowTitle(QStringLiteral("Forget all trusted phones?"));
    connect(dialog, &AppDialog::chosen, this, [this](const QString &key) {
        if (key != QLatin1String("forget"))
            return;
        QString error;
        if (!m_session->forgetTrustedPhones(&error))
            _showSnack(QStringLiteral("Could not forget the trusted phones"), true);
        else
            _showSnack(QStringLiteral("Phones must be allowed again"));
    });
}

void ServerScreen::redrawTrustedPhones()
{
    if (!m_trustedCount)
        return;
    const QList<TrustedPhone> phones = m_session->trustedPhoneList();
    const int count = int(phones.size());
    m_trustedCount->setText(count == 0 ? QStringLiteral("None yet — new phones are asked about")
                                       : count == 1 ? QStringLiteral("1 phone")
                                                    : QStringLiteral("%1 phones").arg(count));
    m_forgetButton->setEnabled(count > 0);
    if (phones == m_trustedShown)
        return;
    m_trustedShown = phones;
    while (QLayoutItem *item = m_trustedList->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            // Later: this may run inside one of its own buttons' clicks.
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
    for (const TrustedPhone &phone : phones) {
        auto *line = new QWidget;
        line->setObjectName(QStringLiteral("trustedPhone"));
        auto *name = new QLabel(trustedPhoneText(phone));
        name->setObjectName(QStringLiteral("trustedPhoneName"));
        name->setProperty("role", phone.sealed() ? QStringLiteral("body") : QStringLiteral("muted"));
        name->setTextFormat(Qt::PlainText);
        name->setWordWrap(true);
        auto *remove = new QPushButton(QStringLiteral("Remove"));
        remove->setObjectName(QStringLiteral("removeTrustedPhone"));
        remove->setProperty("variant", QStringLiteral("text"));
        remove->setCursor(Qt::PointingHandCursor);
        remove->setAccessibleName(QStringLiteral("Remove ") + trustedPhoneText(phone));
        connect(remove, &QPushButton::clicked, this, [this, phone] {
            QString error;
            if (!m_session->removeTrustedPhone(phone, &error))
                _showSnack(QStringLiteral("Could not remove the phone"), true);
            else
                _showSnack(trustedPhoneText(phone) + QStringLiteral(" must be allowed again"));
        });
        auto *row = new QHBoxLayout(line);
        row->setContentsMargins(0, 0, 0, 0);
        row->addWidget(name, 1);
        row->addWidget(remove, 0, Qt::AlignVCenter);
        m_trustedList->addWidget(line);
    }
}

} // namespace tw
