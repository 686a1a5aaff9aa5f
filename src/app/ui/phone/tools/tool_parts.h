#pragma once

#include "phone/files/file_transfer_client.h"

#include <QString>
#include <optional>
#include <type_traits>

class QHBoxLayout;
class QLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSize;
class QStackedLayout;
class QVBoxLayout;
class QWidget;

namespace tw {

class ConnectionService;

// Pieces the tools that talk to the desktop's file service have in common.

// The chosen client options, else the connected desktop on the standard ports.
FileTransferClient::Options desktopClientOptions(const std::optional<FileTransferClient::Options> &chosen,
                                                 const ConnectionService &connection);

// What one request to the desktop came to: its value, or why it failed.
template <typename T>
struct Outcome {
    std::optional<T> value;
    QString failure;
    bool ok() const { return value.has_value(); }
};

template <>
struct Outcome<void> {
    bool done = false;
    QString failure;
    bool ok() const { return done; }
};

// Awaits a request and turns its failure into the text the tools show.
template <typename T>
QCoro::Task<Outcome<T>> attempt(QCoro::Task<T> request)
{
    Outcome<T> outcome;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(request);
            outcome.done = true;
        } else {
            outcome.value = co_await std::move(request);
        }
    } catch (const FileTransferException &e) {
        outcome.failure = e.message();
    } catch (const std::exception &e) {
        outcome.failure = QString::fromLocal8Bit(e.what());
    }
    co_return outcome;
}

// Empties a layout whose widgets are rebuilt on a tap. The tap that asks for
// it may come from one of them, so they go later; their names go now, so a
// lookup by name finds only the new ones.
void clearLaterRows(QLayout *layout);

// A horizontally scrolling row of chips added to body; returns the row.
QHBoxLayout *addChipStrip(QWidget *owner, QVBoxLayout *body);

// A monospace transcript with a centred note in its place while it is empty.
struct OutputPane {
    QStackedLayout *stack = nullptr;
    QLabel *placeholder = nullptr;
    QPlainTextEdit *view = nullptr;

    void show(const QString &output, const QString &note);
    void scrollToEnd();
};
OutputPane addOutputPane(QWidget *owner, QVBoxLayout *body, const QString &placeholderName);

// The command line's field and its square action button.
QLineEdit *makeCommandField(QWidget *owner, const QString &objectName, const QString &placeholder);
QPushButton *makeCommandButton(QWidget *owner, const QString &objectName, const QString &text,
                               const QString &background);

// 80% of the room above the keyboard, at least 220.
QSize commandToolSize(const QWidget *tool);

} // namespace tw
