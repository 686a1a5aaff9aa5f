// Added latency of the web remote, on loopback: from the moment a touch move
// is handed to headless chromium (Input.dispatchTouchEvent over DevTools) to
// the moment the desktop's MouseController posts the pointer motion (XTest on
// the X server in DISPLAY). Everything runs in this process except chromium:
// WebRemoteServer on a free port, the real controller and injector.
//
//   web_remote_bench [samples]         the whole road, through chromium
//   web_remote_bench server [samples]  our part alone: a WebSocket client in
//                                      this process sends the page's messages
// Both print median, p90, p99 and max in ms.
#include "../../tests/web/devtools_browser.h"
#include "desktop/mouse_controller.h"
#include "desktop/web_remote/web_remote_server.h"
#include "platform/preferences_store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>

using namespace tw;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const bool serverOnly = argc > 1 && QByteArray(argv[1]) == "server";
    const int first = serverOnly ? 2 : 1;
    const int samples = argc > first ? std::max(10, atoi(argv[first])) : 300;
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        fprintf(stderr, "DISPLAY must name an X server (run.sh starts Xvfb)\n");
        return 1;
    }

    QElapsedTimer clock;
    clock.start();
    qint64 movedAtNs = -1;
    int moves = 0;
    MemoryPreferencesStore prefs;
    WebRemoteServer::Options o;
    o.port = 0;
    o.bindAddress = QHostAddress::LocalHost;
    o.preferences = &prefs;
    o.dispatchEvent = [&](const MouseEvent &e) {
        MouseController::instance().dispatch(e);
        if (e.t == QLatin1String("m")) {
            movedAtNs = clock.nsecsElapsed();
            ++moves;
        }
    };
    WebRemoteServer server(o);
    if (!server.start()) {
        fprintf(stderr, "no port: %s\n", qPrintable(server.errorMessage()));
        return 1;
    }
    if (!MouseController::instance().initialized()) {
        fprintf(stderr, "no injection backend on DISPLAY=%s\n", qgetenv("DISPLAY").constData());
        return 1;
    }

    auto report = [](const char *what, QList<double> ms) {
        std::sort(ms.begin(), ms.end());
        auto pct = [&](double p) { return ms.at(std::min<qsizetype>(ms.size() - 1, qsizetype(p * ms.size()))); };
        printf("%s (%lld samples, loopback, XTest):\n", what, qint64(ms.size()));
        printf("  median %.2f ms   p90 %.2f ms   p99 %.2f ms   max %.2f ms   (target p99 < 5 ms)\n", pct(0.5),
               pct(0.9), pct(0.99), ms.last());
    };

    if (serverOnly) {
        QWebSocket ws;
        QStringList got;
        QObject::connect(&ws, &QWebSocket::textMessageReceived, [&](const QString &m) { got << m; });
        ws.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(server.port())));
        QTest::qWaitFor([&] { return ws.state() == QAbstractSocket::ConnectedState; }, 5000);
        ws.sendTextMessage(server.code());
        if (!QTest::qWaitFor([&] { return got.contains(QStringLiteral("ok")); }, 5000)) {
            fprintf(stderr, "no session\n");
            return 1;
        }
        ws.sendTextMessage(QStringLiteral("s 1 150 300"));
        ws.sendTextMessage(QStringLiteral("m 1 170 300"));
        QTest::qWaitFor([&] { return moves > 0; }, 5000);
        QList<double> ms;
        double x = 170, step = 3;
        for (int i = 0; i < samples + 20; ++i) {
            if (x > 300 || x < 60)
                step = -step;
            x += step;
            const int before = moves;
            const qint64 sentAt = clock.nsecsElapsed();
            ws.sendTextMessage(QStringLiteral("m 1 %1 300").arg(x));
            ws.flush();
            if (!QTest::qWaitFor([&] { return moves > before; }, 5000))
                return 1;
            if (i >= 20)
                ms << double(movedAtNs - sentAt) / 1e6;
        }
        ws.sendTextMessage(QStringLiteral("e 1 170 300"));
        report("web remote, WebSocket message -> pointer moved, server side only", ms);
        return 0;
    }

    test::DevToolsBrowser browser;
    if (!browser.isReady()) {
        fprintf(stderr, "%s\n", qPrintable(browser.error()));
        return 1;
    }
    browser.navigate(server.pageUrl(QStringLiteral("127.0.0.1")));
    if (!QTest::qWaitFor([&] {
            return browser.evaluate(QStringLiteral("document.getElementById('status').textContent")).toString()
                == QLatin1String("Connected");
        }, 20000)) {
        fprintf(stderr, "the page did not connect\n");
        return 1;
    }

    // One long gesture: a move of 3 px at a time, each waited for before the
    // next; the finger wanders over the pad so it never reaches an edge.
    QList<double> ms;
    QList<double> ackMs;
    const double x0 = 150, y0 = 300;
    browser.touch(QStringLiteral("touchStart"), {{1, x0, y0}});
    browser.touch(QStringLiteral("touchMove"), {{1, x0 + 20, y0}}); // out of the tap circle
    QTest::qWaitFor([&] { return moves > 0; }, 5000);
    double x = x0 + 20;
    double step = 3;
    for (int i = 0; i < samples + 20; ++i) {
        if (x > 300 || x < 60)
            step = -step;
        x += step;
        const int before = moves;
        const qint64 sentAt = clock.nsecsElapsed();
        browser.touch(QStringLiteral("touchMove"), {{1, x, y0}});
        const qint64 ackAt = clock.nsecsElapsed();
        if (!QTest::qWaitFor([&] { return moves > before; }, 5000)) {
            fprintf(stderr, "a move never arrived\n");
            return 1;
        }
        if (i >= 20) { // warm-up
            ms << double(movedAtNs - sentAt) / 1e6;
            ackMs << double(ackAt - sentAt) / 1e6;
        }
        // Moves land on unrelated frames, not just after one.
        QTest::qWait(int(3 + (i * 7) % 13));
    }
    browser.touch(QStringLiteral("touchEnd"), {});

    std::sort(ackMs.begin(), ackMs.end());
    printf("  (DevTools answer to the dispatch: median %.2f ms, p99 %.2f ms)\n", ackMs.at(ackMs.size() / 2),
           ackMs.at(std::min<qsizetype>(ackMs.size() - 1, qsizetype(0.99 * ackMs.size()))));
    report("web remote, touch dispatched in chromium -> pointer moved", ms);
    return 0;
}
