#pragma once
// The page's end of the web remote's sealed link, for tests and benchmarks
// that play the page without a browser.

#include "desktop/web_remote/web_remote_seal.h"
#include "raw_websocket.h"

#include <QString>

namespace tw::test {

// The page's end of the sealed link, as the page does it.
struct PageLink {
    QByteArray nonce = webseal::newHelloNonce();
    webseal::Stream out;
    webseal::Stream in;

    QByteArray hello() const { return webseal::helloText(nonce); }
    // Takes the desktop's hello; false when it is not one.
    bool answer(const QString &code, QByteArrayView desktopHello)
    {
        const auto desktopNonce = webseal::parseHello(desktopHello);
        if (!desktopNonce)
            return false;
        const QByteArray key = webseal::deriveKey(code.toUtf8(), nonce, *desktopNonce);
        out = webseal::Stream(key, webseal::Direction::fromPage);
        in = webseal::Stream(key, webseal::Direction::fromDesktop);
        return true;
    }
};

// Over a hand-made socket: hello, proof, and the desktop's "ok".
inline bool signInRaw(RawWebSocket &raw, const QString &code, PageLink &link)
{
    raw.sendText(QString::fromLatin1(link.hello()));
    if (!QTest::qWaitFor([&] { return (raw.pump(), !raw.texts().isEmpty()); }, 10000))
        return false;
    if (!link.answer(code, raw.texts().first().toLatin1()))
        return false;
    raw.send(websocket::Opcode::binary, link.out.seal(webseal::pageProof));
    if (!QTest::qWaitFor([&] { return (raw.pump(), raw.count(0x2) > 0); }, 10000))
        return false;
    for (const auto &f : raw.frames)
        if (f.opcode == 0x2)
            return link.in.open(f.payload) == QByteArray("ok");
    return false;
}

} // namespace tw::test
