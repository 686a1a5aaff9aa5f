/*
 * Builds the console's two dialog kinds and the edge they share. AppDialog stacks an icon badge, a
 * title, an optional body and a right-aligned row of buttons. Each button stores its key in
 * m_choice and accepts. done() or the destructor then reports a result once through chosen(),
 * guarded by m_reported. AboutDialog puts a rounded logo beside the name, version and legal line,
 * then the description, a link button that re-emits linkActivated and a Close button. Both paint
 * the edge over their default painting and delete themselves when closed.
 */
#include "ui/widgets/app_dialog.h"

#include "core/product.h"
#include "ui/widgets/theme.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace tw {

namespace {

QLabel *iconBadge(IconKind icon, const QColor &color)
{
    // The icon on a soft disc of its own colour.
    const int size = 48;
    // Drawn at twice the logical size with a device pixel ratio of 2, so the 48-px badge is 96x96
    // device pixels and stays sharp on dense screens.
    QPixmap pm(QSize(size, size) * 2);
    pm.setDevicePixelRatio(2);
    pm.fill(Qt::transparent);
    {
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        QColor disc = color;
        disc.setAlphaF(0.12f);
        p.setPen(Qt::NoPen);
        p.setBrush(disc);
        p.drawEllipse(QRectF(0, 0, size, size));
        // An offset of 12 centres the 24-px icon on the 48-px disc: (48 - 24) / 2 = 12.
        p.drawPixmap(QPointF(12, 12), iconPixmap(icon, color, 24));
    }
    auto *label = new QLabel;
    label->setPixmap(pm);
    label->setFixedSize(size, size);
    return label;
}

// Renders the product logo clipped to a rounded square. If the asset fails to load, the same
// rounded square is filled cyan instead.
QPixmap roundedLogo(int size, int radius)
{
    QPixmap logo(product::logoAsset);
    QPixmap pm(QSize(size, size) * 2);
    pm.setDevicePixelRatio(2);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, size, size), radius, radius);
    p.setClipPath(clip);
    // The whole logo is the source rectangle, scaled into the size-by-size square whatever its own
    // proportions.
    if (!logo.isNull())
        p.drawPixmap(QRectF(0, 0, size, size), logo, QRectF(logo.rect()));
    else
        p.fillRect(QRectF(0, 0, size, size), palette::cyan);
    return pm;
}

} // namespace

void paintDialogEdge(QWidget *dialog)
{
    QPainter p(dialog);
    p.setPen(QPen(dialogEdge, 1));
    p.setBrush(Qt::NoBrush);
    // The half-pixel inset puts the 1-px pen on pixel centres, so the outline is crisp and stays
    // inside the widget.
    p.drawRect(QRectF(dialog->rect()).adjusted(0.5, 0.5, -0.5, -0.5));
    // A soft inner line below and right, where a shadow would fall.
    QColor shade = dialogEdge;
    // Alpha 90 of 255 makes this inner line roughly a third as strong as the outer edge.
    shade.setAlpha(90);
    p.setPen(QPen(shade, 1));
    const QRect r = dialog->rect();
    p.drawLine(QPointF(1.5, r.height() - 1.5), QPointF(r.width() - 1.5, r.height() - 1.5));
    p.drawLine(QPointF(r.width() - 1.5, 1.5), QPointF(r.width() - 1.5, r.height() - 1.5));
}

void AppDialog::paintEvent(QPaintEvent *event)
{
    // The base paint runs first so the edge lands on top of the background.
    QDialog::paintEvent(event);
    paintDialogEdge(this);
}

void AboutDialog::paintEvent(QPaintEvent *event)
{
    QDialog::paintEvent(event);
    paintDialogEdge(this);
}

AppDialog::AppDialog(IconKind icon, const QColor &iconColor, const QString &title, const QString &body,
                     const QList<DialogButton> &buttons, QWidget *parent)
    : QDialog(parent), m_iconColor(iconColor), m_title(new QLabel(title)), m_body(new QLabel(body))
{
    // Qt deletes the dialog once it closes, so a pointer kept to it dangles after that.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(product::name);
    setWindowModality(Qt::WindowModal);
    setObjectName(QStringLiteral("appDialog"));
    setMinimumWidth(420);
    setMaximumWidth(520);

    m_title->setProperty("role", QStringLiteral("status"));
    m_title->setWordWrap(true);
    m_body->setProperty("role", QStringLiteral("body"));
    m_body->setWordWrap(true);
    m_body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // An empty body hides its label, so no blank slot with spacing sits between the title and the
    // buttons.
    m_body->setVisible(!body.isEmpty());

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 18);
    column->setSpacing(14);
    column->addWidget(iconBadge(icon, iconColor), 0, Qt::AlignLeft);
    column->addWidget(m_title);
    column->addWidget(m_body);
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    // The stretch goes in before any button, pushing the whole row to the right edge.
    row->addStretch(1);
    for (const DialogButton &b : buttons) {
        auto *button = new QPushButton(b.label);
        button->setProperty("variant", b.variant);
        button->setCursor(Qt::PointingHandCursor);
        // With autoDefault off, Enter does not press whichever button has focus.
        button->setAutoDefault(false);
        if (b.icon) {
            // Text-variant buttons get a teal icon; every other variant gets a white one.
            const QColor c = b.variant == QLatin1String("text") ? palette::teal : QColor(Qt::white);
            button->setIcon(makeIcon(*b.icon, c, 18, 6));
            button->setIconSize(QSize(24, 18));
        }
        // The key is captured by value so each button reports its own key. accept() goes through
        // the overridden done(Accepted), which emits it.
        connect(button, &QPushButton::clicked, this, [this, key = b.key] {
            m_choice = key;
            accept();
        });
        row->addWidget(button);
        m_buttons.append({b.key, button});
    }
    column->addSpacing(4);
    column->addLayout(row);
}

AppDialog::~AppDialog()
{
    // A dialog torn down with its parent still answers, so no waiter hangs.
    if (!m_reported) {
        m_reported = true;
        // An empty key is the same answer as a dismissal.
        emit chosen(QString());
    }
}

QString AppDialog::title() const { return m_title->text(); }
QString AppDialog::body() const { return m_body->text(); }

QPushButton *AppDialog::button(const QString &key) const
{
    // A linear search by key: with duplicate keys the first button added wins, and an unknown key
    // gives nullptr.
    for (const auto &[k, b] : m_buttons)
        if (k == key)
            return b;
    return nullptr;
}

QStringList AppDialog::buttonLabels() const
{
    QStringList out;
    // Labels come back in the order the buttons were added, which is their left-to-right order in
    // the row.
    for (const auto &pair : m_buttons)
        out << pair.second->text();
    return out;
}

void AppDialog::done(int result)
{
    // The base runs first, so the dialog is already hidden with its result set when chosen() is
    // emitted.
    QDialog::done(result);
    // m_reported makes the answer one-shot: a later done() or the destructor stays silent.
    if (!m_reported) {
        m_reported = true;
        // Any rejection, such as Escape or closing the window, reports an empty key. An accept not
        // made by a button reports m_choice as it stands, which is empty if no button was clicked.
        emit chosen(result == QDialog::Accepted ? m_choice : QString());
    }
}

// The description is fixed here. The link's text is the site host joined with the product page
// path.
AboutDialog::AboutDialog(const QString &legalese, QWidget *parent)
    : QDialog(parent),
      m_legalese(new QLabel(legalese)),
      m_description(new QLabel(QStringLiteral(
          "Tarnwick pairs your phone with this PC over Wi-Fi: the phone discovers the server, connects, and "
          "sends mouse and keyboard input in real time."))),
      m_link(new QPushButton(product::siteHost + product::productPagePath)),
      m_close(new QPushButton(QStringLiteral("Close")))
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QStringLiteral("About ") + product::name);
    setWindowModality(Qt::WindowModal);
    setObjectName(QStringLiteral("aboutDialog"));
    setMinimumWidth(420);
    setMaximumWidth(520);

    auto *logo = new QLabel;
    // The logo is 56 px with a 12-px corner radius, matching the label's fixed size.
    logo->setPixmap(roundedLogo(56, 12));
    logo->setFixedSize(56, 56);
    auto *name = new QLabel(product::name);
    name->setProperty("role", QStringLiteral("h1"));
    auto *version = new QLabel(product::version);
    version->setProperty("role", QStringLiteral("muted"));
    m_legalese->setProperty("role", QStringLiteral("caption"));
    m_legalese->setWordWrap(true);
    auto *heading = new QVBoxLayout;
    heading->setSpacing(2);
    heading->addWidget(name);
    heading->addWidget(version);
    heading->addWidget(m_legalese);
    auto *top = new QHBoxLayout;
    top->setSpacing(16);
    top->addWidget(logo, 0, Qt::AlignTop);
    // Stretch factor 1 gives the text column all the free width, while the logo keeps its 56 px.
    top->addLayout(heading, 1);

    m_description->setProperty("role", QStringLiteral("body"));
    m_description->setWordWrap(true);

    m_link->setProperty("variant", QStringLiteral("text"));
    m_link->setIcon(makeIcon(IconKind::globe, palette::teal, 18, 6));
    m_link->setIconSize(QSize(24, 18));
    m_link->setCursor(Qt::PointingHandCursor);
    m_link->setAutoDefault(false);
    // The link button only re-emits linkActivated; opening the page is left to whatever connects
    // to that signal.
    connect(m_link, &QPushButton::clicked, this, &AboutDialog::linkActivated);

    m_close->setProperty("variant", QStringLiteral("text"));
    m_close->setCursor(Qt::PointingHandCursor);
    m_close->setAutoDefault(false);
    // Close just accepts; the about box reports no choice.
    connect(m_close, &QPushButton::clicked, this, &QDialog::accept);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 18);
    column->setSpacing(14);
    column->addLayout(top);
    column->addWidget(m_description);
    column->addWidget(m_link, 0, Qt::AlignLeft);
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(m_close);
    column->addLayout(row);
}

QString AboutDialog::legalese() const { return m_legalese->text(); }
QString AboutDialog::description() const { return m_description->text(); }

} // namespace tw
