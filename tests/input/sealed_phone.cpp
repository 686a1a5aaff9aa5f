// A phone on the test network, run inside its own network namespace: the
// phone program's own connection (version 2: TLS, pairing, sealed datagrams)
// and file client, and a browser's end of the web remote's sealed link.
// Commands on standard input, one per line; answers on standard output:
//   connect ADDRESS        → "PAIRING <code>" while the desktop asks, then
//                            "CONNECTED <desktop key id hex>" or "FAILED <message>"
//   move DX DY             one move event → "MOVED"
//   key NAME               one key event → "KEYED"
//   list PATH              → "LISTED <name>/<name>/…"
//   download PATH FOLDER   → "DOWNLOADED" or "FAILED <message>"
//   cmd COMMAND…           → "RAN <exit code> <output, hex>"
//   web ADDRESS CODE WORD  signs in to the web remote and types WORD
//                          → "WEB <page hello hex> <the typed message's box hex>"
//   webreplay ADDRESS HELLO BOX
//                          the same hello and box on a new connection
//                          → "WEBCLOSED" once the desktop closes it
//   bye                    → "BYE"
#include "command_lines.h"
#include "phone/connection_service.h"
#include "phone/files/file_transfer_client.h"
#include "platform/preferences_store.h"
#include "sealed_page.h"
#include "security/identity.h"

#include <QCoreApplication>
#include <cstdio>
#include <unistd.h>

using namespace tw;

namespace {

void say(const QString &line)
{
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout);
}

struct Phone {
    MemoryPreferencesStore preferences;
    Identity identity = Identity::generate(QStringLiteral("sealed test phone"));
    std::unique_ptr<ConnectionService> connection;

    FileTransferClient files(const QString &host)
    {
        FileTransferClient::Options options;
        options.host = host;
        options.serverKeyId = connection->serverKeyId();
        return FileTransferClient(options);
    }

    QCoro::Task<> run(QStringList words)
    {
        const QString verb = words.value(0);
        try {
            if (verb == QLatin1String("connect") && words.size() == 2) {
                connection = std::make_unique<ConnectionService>();
                QObject::connect(connection.get(), &ConnectionService::changed, connection.get(), [this] {
                    if (connection->state() == ConnectionState::pairing && !connection->pairingCode().isEmpty())
                        say(QStringLiteral("PAIRING ") + connection->pairingCode());
                });
                const bool ok = co_await connection->connect(words[1]);
                say(ok ? QStringLiteral("CONNECTED ") + QString::fromLatin1(connection->serverKeyId().toHex())
                       : QStringLiteral("FAILED ") + connection->errorMessage());
            } else if (verb == QLatin1String("move") && words.size() == 3 && connection) {
                connection->sendMove(words[1].toDouble(), words[2].toDouble());
                say(QStringLiteral("MOVED"));
            } else if (verb == QLatin1String("key") && words.size() == 2 && connection) {
                connection->sendKey(words[1]);
                say(QStringLiteral("KEYED"));
            } else if (verb == QLatin1String("list") && words.size() == 2 && connection) {
                FileTransferClient client = files(connection->serverIp());
                const RemoteListing listing = co_await client.listFiles(words[1]);
                QStringList names;
                for (const RemoteFile &f : listing.files)
                    names << f.name;
                say(QStringLiteral("LISTED ") + names.join(u'/'));
            } else if (verb == QLatin1String("download") && words.size() == 3 && connection) {
                FileTransferClient client = files(connection->serverIp());
                co_await client.downloadFile(words[1], words[2]);
                say(QStringLiteral("DOWNLOADED"));
            } else if (verb == QLatin1String("cmd") && words.size() >= 2 && connection) {
                FileTransferClient client = files(connection->serverIp());
                const CmdResult result = co_await client.runCommand(words.mid(1).join(u' '));
                say(QStringLiteral("RAN %1 %2").arg(result.exitCode).arg(QString::fromLatin1(result.output.toUtf8().toHex())));
            } else if (verb == QLatin1String("web") && words.size() == 4) {
                test::RawWebSocket browser;
                test::PageLink page;
                if (!browser.open(52007, {}, QHostAddress(words[1])) || !test::signInRaw(browser, words[2], page)) {
                    say(QStringLiteral("FAILED web sign-in"));
                    co_return;
                }
                const QByteArray box = page.out.seal(QByteArray("t ") + words[3].toUtf8());
                browser.send(websocket::Opcode::binary, box);
                // Read on for a moment, so the message is taken before the socket closes.
                QTest::qWait(500);
                browser.pump();
                say(QStringLiteral("WEB %1 %2").arg(QString::fromLatin1(page.hello().toHex()), QString::fromLatin1(box.toHex())));
            } else if (verb == QLatin1String("webreplay") && words.size() == 4) {
                test::RawWebSocket replayer;
                if (!replayer.open(52007, {}, QHostAddress(words[1]))) {
                    say(QStringLiteral("FAILED web connection"));
                    co_return;
                }
                replayer.sendText(QString::fromLatin1(QByteArray::fromHex(words[2].toLatin1())));
                QTest::qWaitFor([&] { return (replayer.pump(), !replayer.texts().isEmpty()); }, 10000);
                replayer.send(websocket::Opcode::binary, QByteArray::fromHex(words[3].toLatin1()));
                const bool closed = QTest::qWaitFor(
                    [&] { return (replayer.pump(), replayer.socket.state() != QAbstractSocket::ConnectedState); }, 10000);
                say(closed ? QStringLiteral("WEBCLOSED") : QStringLiteral("WEBOPEN"));
            } else if (verb == QLatin1String("bye") && connection) {
                co_await connection->disconnect();
                say(QStringLiteral("BYE"));
            } else if (verb == QLatin1String("quit")) {
                QCoreApplication::quit();
            } else {
                say(QStringLiteral("ERROR unknown command"));
            }
        } catch (const FileTransferException &e) {
            say(QStringLiteral("FAILED ") + e.message());
        }
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    Phone phone;
    PreferencesStore::setInstance(&phone.preferences);
    Identity::setProcess(&phone.identity);
    test::readCommandLines([&phone](const QStringList &words) { phone.run(words); });
    say(QStringLiteral("READY"));
    const int code = app.exec();
    Identity::setProcess(nullptr);
    PreferencesStore::setInstance(nullptr);
    return code;
}
