#pragma once

#include "ui/widgets/icons.h"

#include <QColor>
#include <QDialog>
#include <QList>
#include <optional>

class QLabel;
class QPushButton;

namespace tw {

// The edge every dialog draws around itself: without a window manager there
// is no frame or shadow, and a white dialog would melt into the page.
inline const QColor dialogEdge{0x8A, 0x96, 0xA6};
void paintDialogEdge(QWidget *dialog);

struct DialogButton {
    DialogButton(QString key, QString label, QString variant = QStringLiteral("text"),
                 std::optional<IconKind> icon = std::nullopt)
        : key(std::move(key)), label(std::move(label)), variant(std::move(variant)), icon(icon)
    {
    }
    QString key;     // what chosen() reports
    QString label;
    QString variant; // "text", "filled", "danger", "outlined"
    std::optional<IconKind> icon;
};

// The console's common dialog: a coloured icon, a title, a body and a row of
// buttons. Opened window-modal and non-blocking (open()); the answer comes as
// chosen(key), or chosen("") when dismissed. Deletes itself when closed.
class AppDialog : public QDialog {
    Q_OBJECT
public:
    AppDialog(IconKind icon, const QColor &iconColor, const QString &title, const QString &body,
              const QList<DialogButton> &buttons, QWidget *parent);
    ~AppDialog() override;

    QString title() const;
    QString body() const;
    QColor iconColor() const { return m_iconColor; }
    QPushButton *button(const QString &key) const;
    QStringList buttonLabels() const;

    void done(int result) override;

signals:
    void chosen(const QString &key);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor m_iconColor;
    QLabel *m_title;
    QLabel *m_body;
    QList<QPair<QString, QPushButton *>> m_buttons;
    QString m_choice;
    bool m_reported = false;
};

// The about box: logo, name, version, legal line, a description and a link
// button to the product page.
class AboutDialog : public QDialog {
    Q_OBJECT
public:
    AboutDialog(const QString &legalese, QWidget *parent);

    QString legalese() const;
    QString description() const;
    QPushButton *linkButton() const { return m_link; }
    QPushButton *closeButton() const { return m_close; }

signals:
    void linkActivated();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QLabel *m_legalese;
    QLabel *m_description;
    QPushButton *m_link;
    QPushButton *m_close;
};

} // namespace tw
