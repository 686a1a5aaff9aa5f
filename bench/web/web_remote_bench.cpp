// Added latency of the web remote, on loopback. Everything runs in this
// process except chromium: WebRemoteServer on a free port, the real
// controller and injector (XTest on the X server in DISPLAY).
//
//   web_remote_bench [samples]         through chromium: a touch move handed
//                                      to it (Input.dispatchTouchEvent) and
//                                      the page's handler, each to the
//                                      pointer moving
//   web_remote_bench server [samples]  our part alone: a WebSocket client in
//                                      this process seals and sends the page's
//                                      messages
// Each prints median, p90, p99 and max in ms.
#include "../../tests/web/devtools_browser.h"
#include "desktop/mouse_controller.h"
#include "desktop/web_remote/web_remote_seal.h"
#include "desktop/web_remote/web_remote_server.h"
#include "platform/preferences_store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>

using namespace tw;
using test::waitUntil;

namespace {

double wallMs()
{
    using namespace std::chrono;
    return double(duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count()) / 1e6;
}

void report(const char *what, QList<double> ms)
{
    std::sort(ms.begin(), ms.end());
    auto pct = [&](double p) { return ms.at(std::min<qsizetype>(ms.size() - 1, qsizetype(p * ms.size()))); };
    printf("%s (%lld samples, loopback, XTest):\n", what, qint64(ms.size()));
    printf("  median %.2f ms   p90 %.2f ms   p99 %.2f ms   max %.2f ms\n", pct(0.5), pct(0.9), pct(0.99), ms.last());
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const bool serverOnly = argc > 1 && QByteArray(argv[1]) == "server";
    const int first = serverOnly ? 2 : 1;
    const int samples = argc > first ? std::max(10, atoi(argv[first])) : 300;
    const int warmUp = 20;
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        fprintf(stderr, "DISPLAY must name an X server (run.sh starts Xvfb)\n");
        return 1;
    }

    QElapsedTimer clock;
    clock.start();
    qint64 movedAtNs = -1;
    double movedAtWallMs = 0;
    int moves = 0;
    MemoryPreferencesStore prefs;
    WebRemoteServer::Options o;
    o.port = 0;
    o.bindAddress = QHostAddress::LocalHost;
    o.preferences = &prefs;
    o.dispatchEvent = [&](const MouseEvent &e) {
        MouseController::instance().dispatch(e);
        if (e.kind() == MouseEvent::Kind::move) {
            movedAtNs = clock.nsecsElapsed();
            movedAtWallMs = wallMs();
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
    // The finger wanders 3 px at a time over the pad, so it never reaches an edge.
    double x = 170, step = 3;
    auto nextX = [&] {
        if (x > 300 || x < 60)
            step = -step;
        return x += step;
    };

    if (serverOnly) {
        QWebSocket ws;
        QStringList got;
        const QByteArray pageNonce = webseal::newHelloNonce();
        webseal::Stream out;
        webseal::Stream in;
        QObject::connect(&ws, &QWebSocket::textMessageReceived, [&](const QString &m) {
            if (const auto desktopNonce = webseal::parseHello(m.toLatin1())) {
                const QByteArray key = webseal::deriveKey(server.code().toUtf8(), pageNonce, *desktopNonce);
                out = webseal::Stream(key, webseal::Direction::fromPage);
                in = webseal::Stream(key, webseal::Direction::fromDesktop);
                ws.sendBinaryMessage(out.seal(webseal::pageProof));
            }
        });
        QObject::connect(&ws, &QWebSocket::binaryMessageReceived, [&](const QByteArray &box) {
            if (const auto plain = in.open(box))
                got << QString::fromUtf8(*plain);
        });
        auto send = [&](const QString &m) { ws.sendBinaryMessage(out.seal(m.toUtf8())); };
        ws.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/ws").arg(server.port())));
        waitUntil([&] { return ws.state() == QAbstractSocket::ConnectedState; }, 5000);
        ws.sendTextMessage(QString::fromLatin1(webseal::helloText(pageNonce)));
        if (!waitUntil([&] { return got.contains(QStringLiteral("ok")); }, 5000)) {
            fprintf(stderr, "no session\n");
            return 1;
        }
        send(QStringLiteral("s 1 150 300"));
        send(QStringLiteral("m 1 170 300"));
        waitUntil([&] { return moves > 0; }, 5000);
        QList<double> ms;
        for (int i = 0; i < samples + warmUp; ++i) {
            const int before = moves;
            const qint64 sentAt = clock.nsecsElapsed();
            send(QStringLiteral("m 1 %1 300").arg(nextX()));
            ws.flush();
            if (!waitUntil([&] { return moves > before; }, 5000))
                return 1;
            if (i >= warmUp)
                ms << double(movedAtNs - sentAt) / 1e6;
        }
        send(QStringLiteral("e 1 170 300"));
        report("web remote, sealed WebSocket message -> pointer moved, server side only", ms);
        return 0;
    }

    test::DevToolsBrowser browser;
    if (!browser.isReady()) {
        fprintf(stderr, "%s\n", qPrintable(browser.error()));
        return 1;
    }
    browser.navigate(server.pageUrl(QStringLiteral("127.0.0.1")));
    if (!waitUntil([&] {
            return browser.evaluate(QStringLiteral("document.getElementById('status').textContent")).toString()
                == QLatin1String("Connected");
        }, 20000)) {
        fprintf(stderr, "the page did not connect\n");
        return 1;
    }
    // The page's clock (timeOrigin + now) against ours: the reading with the
    // shortest round trip bounds the offset best.
    double offset = 0, bestRtt = 1e9;
    for (int k = 0; k < 40; ++k) {
        const double before = wallMs();
        const double page = browser.evaluate(QStringLiteral("performance.timeOrigin + performance.now()")).toDouble();
        const double after = wallMs();
        if (after - before < bestRtt) {
            bestRtt = after - before;
            offset = page - (before + after) / 2;
        }
    }
    // When each move reaches the page, in its clock: a capturing listener
    // runs just before the page's own handler.
    browser.evaluate(QStringLiteral("window.__seen = []; window.addEventListener('pointermove', "
                                    "() => window.__seen.push(performance.timeOrigin + performance.now()), "
                                    "{capture: true}); 1"));

    QList<double> fromDispatch, movedWall;
    browser.touch(QStringLiteral("touchStart"), {{1, 150, 300}});
    browser.touch(QStringLiteral("touchMove"), {{1, 170, 300}}); // out of the tap circle
    waitUntil([&] { return moves > 0; }, 5000);
    for (int i = 0; i < samples + warmUp; ++i) {
        const int before = moves;
        const qint64 sentAt = clock.nsecsElapsed();
        browser.touch(QStringLiteral("touchMove"), {{1, nextX(), 300}});
        if (!waitUntil([&] { return moves > before; }, 5000)) {
            fprintf(stderr, "a move never arrived\n");
            return 1;
        }
        if (i >= warmUp)
            fromDispatch << double(movedAtNs - sentAt) / 1e6;
        movedWall << movedAtWallMs;
        // Moves land on unrelated frames, not just after one.
        QTest::qWait(int(3 + (i * 7) % 13));
    }
    browser.touch(QStringLiteral("touchEnd"), {});
    const QJsonArray seen = QJsonDocument::fromJson(
        browser.evaluate(QStringLiteral("JSON.stringify(window.__seen)")).toString().toUtf8()).array();
    // seen holds the first move too
    if (seen.size() != movedWall.size() + 1) {
        fprintf(stderr, "the page saw %lld moves for %lld\n", qint64(seen.size()), qint64(movedWall.size() + 1));
        return 1;
    }
    QList<double> fromPage;
    for (qsizetype i = warmUp; i < movedWall.size(); ++i)
        fromPage << movedWall.at(i) - (seen.at(i + 1).toDouble() - offset);

    report("web remote, page's touch handler -> pointer moved", fromPage);
    printf("  (the page's clock read to within %.2f ms)\n", bestRtt / 2);
    report("web remote, touch handed to chromium over DevTools -> pointer moved", fromDispatch);
    return 0;
}
