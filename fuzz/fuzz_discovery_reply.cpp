// A datagram received by the phone's discovery: the reply prefix, its JSON
// object, and the server entry built from it. The desktop's probe check too.

#include "fuzz_check.h"
#include "models/discovered_server.h"
#include "protocol/discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray datagram(reinterpret_cast<const char *>(data), qsizetype(size));
    if (tw::discovery::isProbe(datagram))
        FUZZ_CHECK(datagram == tw::discovery::probe);
    QJsonObject object;
    QString error;
    const auto parsed = tw::discovery::parseReply(datagram, &object, &error);
    if (parsed == tw::discovery::ReplyParse::malformed)
        FUZZ_CHECK(!error.isEmpty());
    if (parsed != tw::discovery::ReplyParse::ok)
        return 0;
    static const QDateTime seen = QDateTime::fromMSecsSinceEpoch(1700000000000);
    const auto server = tw::DiscoveredServer::fromJson(object, QStringLiteral("192.0.2.7"), seen, &error);
    if (server) {
        FUZZ_CHECK(server->address == QStringLiteral("192.0.2.7"));
        FUZZ_CHECK(server->id.endsWith(QStringLiteral("@192.0.2.7")));
    } else {
        FUZZ_CHECK(!error.isEmpty());
    }
    return 0;
}
