#pragma once
// The test hosts' command input: standard input read as it comes, one
// command a line, split into words; the end of input quits.

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStringList>
#include <functional>
#include <unistd.h>

namespace tw::test {

inline QSocketNotifier *readCommandLines(std::function<void(const QStringList &words)> onCommand)
{
    auto *input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, QCoreApplication::instance());
    auto pending = std::make_shared<QByteArray>();
    QObject::connect(input, &QSocketNotifier::activated, input, [pending, onCommand] {
        char buffer[4096];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            QCoreApplication::quit();
            return;
        }
        pending->append(buffer, n);
        qsizetype lf;
        while ((lf = pending->indexOf('\n')) >= 0) {
            const QStringList words = QString::fromUtf8(pending->left(lf)).split(u' ', Qt::SkipEmptyParts);
            pending->remove(0, lf + 1);
            onCommand(words);
        }
    });
    return input;
}

} // namespace tw::test
