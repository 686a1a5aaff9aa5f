/*
 * DevToolsBrowser starts chromium with a temporary home and profile, reads the DevTools endpoint
 * that chromium writes to a file, opens a WebSocket to it, then creates and attaches one page
 * whose session id goes with every later command outside Target.*. Incoming messages that carry an
 * id land in m_replies for call to collect; every other message is appended to events. If any step
 * fails, m_error is set and the constructor stops there, so callers check isReady before anything
 * else. The destructor aborts the socket and stops chromium.
 */
#pragma once
// Debian's chromium, headless, driven over its DevTools protocol by a
// WebSocket client, for the web remote's end-to-end test and its benchmark.
// Everything that would talk to the outside is switched off; the test runs
// it inside a network namespace of its own besides.

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QWebSocket>

namespace tw::test {

// Waits for done() by sleeping in the event loop until something happens,
// unlike QTest::qWaitFor, which polls every 10 ms: the latency bench runs
// the server in this process, and a poll would add its period to each sample.
template <typename Done>
bool waitUntil(Done done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs, Qt::PreciseTimer);
    QTimer wake; // ends the last wait at the deadline
    wake.setSingleShot(true);
    wake.start(timeoutMs);
    // done is checked before each wait, so a condition that already holds returns at once without
    // sleeping.
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        // WaitForMoreEvents blocks until some event arrives; the wake timer's timeout is such an
        // event, so the loop cannot sleep past the deadline when nothing else happens.
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

class DevToolsBrowser {
public:
    DevToolsBrowser()
    {
        // findExecutable searches PATH.
        const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
        if (chromium.isEmpty()) {
            m_error = QStringLiteral("chromium is not installed (scripts/install-deps.sh)");
            return;
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Without DISPLAY, chromium doesn't look for an X server. HOME points into m_profile, a
        // temporary directory that is removed when the object goes away. m_profile is declared
        // before m_process, so it already exists here and is destroyed after the process object.
        env.remove(QStringLiteral("DISPLAY"));
        env.insert(QStringLiteral("HOME"), m_profile.path());
        m_process.setProcessEnvironment(env);
        // Merging stderr into stdout lets the failure message below include what chromium printed
        // on either stream.
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(chromium, {
            QStringLiteral("--headless"),
            QStringLiteral("--no-sandbox"), // the test runs as root in its namespace
            QStringLiteral("--disable-gpu"),
            QStringLiteral("--remote-debugging-port=0"),
            QStringLiteral("--user-data-dir=") + m_profile.filePath(QStringLiteral("profile")),
            QStringLiteral("--no-first-run"),
            QStringLiteral("--no-default-browser-check"),
            QStringLiteral("--disable-background-networking"),
            QStringLiteral("--disable-component-update"),
            QStringLiteral("--disable-sync"),
            QStringLiteral("--metrics-recording-only"),
            QStringLiteral("--disable-breakpad"),
            QStringLiteral("--disable-domain-reliability"),
            QStringLiteral("--disable-client-side-phishing-detection"),
            QStringLiteral("--disable-default-apps"),
            QStringLiteral("--disable-extensions"),
            QStringLiteral("--disable-features=Translate,OptimizationHints,MediaRouter,AutofillServerCommunication"),
            QStringLiteral("--no-pings"),
            QStringLiteral("--mute-audio"),
            QStringLiteral("--password-store=basic"),
            QStringLiteral("about:blank"),
        });
        if (!m_process.waitForStarted(10000)) {
            m_error = QStringLiteral("chromium did not start: ") + m_process.errorString();
            return;
        }
        // Chromium writes its DevTools port and browser path once it listens.
        const QString portFile = m_profile.filePath(QStringLiteral("profile/DevToolsActivePort"));
        QStringList lines;
        // Port 0 makes chromium choose its own port, so the file is polled for its two lines: the
        // port, then the browser path. Polling stops early if chromium exits. The wait's own
        // result is ignored; the line count after it decides.
        QTest::qWaitFor([&] {
            QFile f(portFile);
            if (f.open(QIODevice::ReadOnly))
                lines = QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
            return lines.size() >= 2 || m_process.state() == QProcess::NotRunning;
        }, 30000);
        if (lines.size() < 2) {
            m_error = QStringLiteral("chromium gave no DevTools port: ") + QString::fromLocal8Bit(m_process.readAll());
            return;
        }
        QObject::connect(&m_socket, &QWebSocket::textMessageReceived, [this](const QString &text) {
            const QJsonObject o = QJsonDocument::fromJson(text.toUtf8()).object();
            // Command replies carry the id they answer; events have none.
            if (o.contains(QStringLiteral("id")))
                m_replies.insert(o.value(QStringLiteral("id")).toInt(), o);
            else
                events << o;
        });
        m_socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(lines[0], lines[1])));
        if (!QTest::qWaitFor([this] { return m_socket.state() == QAbstractSocket::ConnectedState; }, 10000)) {
            m_error = QStringLiteral("no DevTools connection: ") + m_socket.errorString();
            return;
        }
        // One page, 412 x 915 like the phone window, with touch input.
        const QJsonObject target = call(QStringLiteral("Target.createTarget"), {{"url", "about:blank"}});
        const QString targetId = target.value(QStringLiteral("targetId")).toString();
        const QJsonObject attached =
            call(QStringLiteral("Target.attachToTarget"), {{"targetId", targetId}, {"flatten", true}});
        m_session = attached.value(QStringLiteral("sessionId")).toString();
        // An empty session id means attaching failed, and m_lastError holds the reply's error if
        // one came.
        if (m_session.isEmpty()) {
            m_error = QStringLiteral("could not attach to a page: ") + m_lastError;
            return;
        }
        // These results are not checked; a failure shows up only in lastError.
        call(QStringLiteral("Page.enable"));
        call(QStringLiteral("Emulation.setDeviceMetricsOverride"),
             {{"width", 412}, {"height", 915}, {"deviceScaleFactor", 1}, {"mobile", true}});
        call(QStringLiteral("Emulation.setTouchEmulationEnabled"), {{"enabled", true}, {"maxTouchPoints", 5}});
    }

    ~DevToolsBrowser()
    {
        m_socket.abort();
        if (m_process.state() != QProcess::NotRunning) {
            // terminate asks chromium to quit; kill follows if it is still running after 5
            // seconds.
            m_process.terminate();
            if (!m_process.waitForFinished(5000)) {
                m_process.kill();
                m_process.waitForFinished(3000);
            }
        }
    }

    bool isReady() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }
    QString lastError() const { return m_lastError; }

    // One command on the page (or on the browser for Target.*); its result.
    QJsonObject call(const QString &method, const QJsonObject &params = {}, int timeoutMs = 15000)
    {
        // Ids start at 1 and rise by one with each call, which is how a reply is matched to its
        // command.
        const int id = ++m_nextId;
        QJsonObject message{{"id", id}, {"method", method}, {"params", params}};
        // Target.* commands go to the browser itself, so they get no session id even after
        // attaching.
        if (!m_session.isEmpty() && !method.startsWith(QLatin1String("Target.")))
            message.insert(QStringLiteral("sessionId"), m_session);
        m_socket.sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
        // On a timeout there is no reply under this id; take then gives an empty object and call
        // returns an empty result. m_lastError is only overwritten when a reply carries an error,
        // so it can still hold an earlier command's error.
        waitUntil([&] { return m_replies.contains(id); }, timeoutMs);
        const QJsonObject reply = m_replies.take(id);
        if (reply.contains(QStringLiteral("error")))
            m_lastError = QString::fromUtf8(QJsonDocument(reply.value(QStringLiteral("error")).toObject()).toJson());
        return reply.value(QStringLiteral("result")).toObject();
    }

    // The value of a JavaScript expression on the page.
    QJsonValue evaluate(const QString &expression)
    {
        // returnByValue makes the result arrive as JSON rather than as an object handle, and
        // awaitPromise waits for a promise to settle, so "1+2" gives 3 and a promise gives its
        // resolved value.
        const QJsonObject r = call(QStringLiteral("Runtime.evaluate"),
                                   {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
        return r.value(QStringLiteral("result")).toObject().value(QStringLiteral("value"));
    }

    void navigate(const QString &url) { call(QStringLiteral("Page.navigate"), {{"url", url}}); }

    // type: touchStart, touchMove, touchEnd, touchCancel; points as (id, x, y).
    struct Point {
        int id;
        double x;
        double y;
    };
    QJsonObject touch(const QString &type, const QList<Point> &points)
    {
        QJsonArray list;
        for (const Point &p : points)
            list.append(QJsonObject{{"id", p.id}, {"x", p.x}, {"y", p.y}, {"radiusX", 4}, {"radiusY", 4}, {"force", 1}});
        return call(QStringLiteral("Input.dispatchTouchEvent"), {{"type", type}, {"touchPoints", list}});
    }

    bool screenshot(const QString &path)
    {
        // The image comes back as base64 PNG. If the call fails, the data is empty, write returns
        // 0 and the result is false.
        const QJsonObject r = call(QStringLiteral("Page.captureScreenshot"), {{"format", "png"}});
        QFile f(path);
        return f.open(QIODevice::WriteOnly)
            && f.write(QByteArray::fromBase64(r.value(QStringLiteral("data")).toString().toLatin1())) > 0;
    }

    // Every message without an id is appended here; this class never clears it.
    QList<QJsonObject> events;

private:
    QTemporaryDir m_profile;
    QProcess m_process;
    QWebSocket m_socket;
    QString m_session;
    QString m_error;
    QString m_lastError;
    int m_nextId = 0;
    QHash<int, QJsonObject> m_replies;
};

} // namespace tw::test
