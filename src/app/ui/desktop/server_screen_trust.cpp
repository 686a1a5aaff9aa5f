// The server screen's part in approving new phones: the question, the
// status line while it is open, and the trusted phones row. The decisions
// themselves are the session's (its input server and trusted list).
#include "ui/desktop/server_screen.h"

#include "desktop/tray_service.h"
#include "ui/widgets/status_light.h"
#include "ui/widgets/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tw {

QString ServerScreen::approvalText(const QString &address)
{
    return address + QStringLiteral(" wants to control this computer: pointer, keyboard, files and commands.");
}

void ServerScreen::applyApprovalStatus()
{
    // The list may have grown from outside (`tarnwick --trust`).
    redrawTrustedPhones();
    // A connected phone keeps its line; otherwise the wait is what matters.
    const QString waiting = m_session->pendingApprovalAddress();
    if (waiting.isEmpty() || m_session->state() != ServerState::waitingForClient)
        return;
    m_statusLight->setColor(palette::amber);
    m_statusTitle->setText(QStringLiteral("Waiting for approval"));
    m_statusSubtitle->setText(waiting);
}

void ServerScreen::onApprovalChanged()
{
    redraw();
    const QString address = m_session->pendingApprovalAddress();
    if (m_approvalDialog && m_approvalDialog->property("address").toString() != address) {
        // Answered elsewhere, or the phone went away: the question is moot.
        AppDialog *stale = m_approvalDialog;
        m_approvalDialog.clear();
        stale->disconnect(this);
        stale->reject();
    }
    if (address.isEmpty() || m_approvalDialog)
        return;
    auto *dialog = new AppDialog(IconKind::info, palette::amber, QStringLiteral("Allow this phone?"),
                                 approvalText(address),
                                 {{QStringLiteral("deny"), QStringLiteral("Deny")},
                                  {QStringLiteral("allow"), QStringLiteral("Allow"), QStringLiteral("filled")}},
                                 this);
    dialog->setObjectName(QStringLiteral("approvalDialog"));
    // Found by its question on the desktop, beside the main window.
    dialog->setWindowTitle(QStringLiteral("Allow this phone?"));
    dialog->setProperty("address", address);
    m_approvalDialog = dialog;
    // The answer is about the address shown, whatever waits by the time it comes.
    connect(dialog, &AppDialog::chosen, this, [this, address](const QString &key) {
        m_approvalDialog.clear();
        if (key == QLatin1String("allow"))
            m_session->allowPhone(address);
        else
            m_session->denyPhone(address);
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
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(title);
    texts->addWidget(m_trustedCount);
    m_forgetButton = new QPushButton(QStringLiteral("Forget all"));
    m_forgetButton->setObjectName(QStringLiteral("forgetTrustedPhones"));
    m_forgetButton->setProperty("variant", QStringLiteral("outlined"));
    m_forgetButton->setCursor(Qt::PointingHandCursor);
    connect(m_forgetButton, &QPushButton::clicked, this, [this] {
        QString error;
        if (!m_session->forgetTrustedPhones(&error))
            _showSnack(QStringLiteral("Could not forget the trusted phones"), true);
        else
            _showSnack(QStringLiteral("Phones must be allowed again"));
    });
    auto *row = new QHBoxLayout(m_trustedRow);
    row->setContentsMargins(0, 6, 0, 6);
    row->setSpacing(16);
    row->addLayout(texts, 1);
    row->addWidget(m_forgetButton, 0, Qt::AlignVCenter);
    redrawTrustedPhones();
    return m_trustedRow;
}

void ServerScreen::redrawTrustedPhones()
{
    if (!m_trustedCount)
        return;
    const int count = m_session->trustedPhoneCount();
    m_trustedCount->setText(count == 0 ? QStringLiteral("None yet — new phones are asked about")
                                       : count == 1 ? QStringLiteral("1 phone")
                                                    : QStringLiteral("%1 phones").arg(count));
    m_forgetButton->setEnabled(count > 0);
}

} // namespace tw
