// The product site's update manifest, for both platforms, and the version
// comparison that decides whether it offers an update.

#include "fuzz_check.h"
#include "protocol/update_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body(reinterpret_cast<const char *>(data), qsizetype(size));
    for (const QString &key : {QStringLiteral("linux"), QStringLiteral("macos")}) {
        QString error;
        const auto manifest = tw::update::parseManifest(body, key, &error);
        if (!manifest) {
            FUZZ_CHECK(!error.isEmpty());
            continue;
        }
        FUZZ_CHECK(!manifest->downloadUrl.isEmpty());
        const QString version = manifest->version.trimmed();
        const bool newer = tw::update::isNewerVersion(version, QStringLiteral("1.0.1"));
        // A version is never newer than itself, and order is one way only.
        FUZZ_CHECK(!tw::update::isNewerVersion(version, version));
        if (newer)
            FUZZ_CHECK(!tw::update::isNewerVersion(QStringLiteral("1.0.1"), version));
    }
    return 0;
}
