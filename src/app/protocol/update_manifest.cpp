/*
 * Reads the update manifest for one platform key. The body must decode as UTF-8 without error and
 * parse as a JSON object. Its optional members are then type-checked one by one, and the result
 * must carry a download address. Version strings are split into integer parts and compared part by
 * part, with missing parts counting as zero.
 */
#include "protocol/update_manifest.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringDecoder>
#include <algorithm>

namespace tw::update {

namespace {

// An optional string member: absent is fine, any other type is not.
bool optionalString(const QJsonObject &o, const QString &key, QString *out, QString *error)
{
    const auto it = o.constFind(key);
    if (it == o.constEnd())
        return true;
    // *error is written without a null check, which parseManifest allows by always passing the
    // address of a bound reference. An absent key leaves *out untouched and succeeds.
    if (!it->isString()) {
        *error = QStringLiteral("\"%1\" is not a string").arg(key);
        return false;
    }
    *out = it->toString();
    return true;
}

bool optionalObject(const QJsonObject &o, const QString &key, QJsonObject *out, QString *error)
{
    const auto it = o.constFind(key);
    if (it == o.constEnd())
        return true;
    if (!it->isObject()) {
        *error = QStringLiteral("\"%1\" is not an object").arg(key);
        return false;
    }
    *out = it->toObject();
    return true;
}

} // namespace

std::optional<Manifest> parseManifest(const QByteArray &body, const QString &key, QString *error)
{
    QString localError;
    // err binds to a local string when the caller passes no error pointer, so the helpers below
    // can always write a reason.
    QString &err = error ? *error : localError;

    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder(body);
    if (decoder.hasError()) {
        err = QStringLiteral("manifest is not valid UTF-8");
        return std::nullopt;
    }
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        err = QStringLiteral("manifest is not JSON: ") + parseError.errorString();
        return std::nullopt;
    }
    if (!doc.isObject()) {
        err = QStringLiteral("manifest is not a JSON object");
        return std::nullopt;
    }
    const QJsonObject root = doc.object();

    QJsonObject urls, digests;
    Manifest manifest;
    // Evaluation stops at the first failing member and keeps its message. A missing "urls" object
    // leaves urls empty, so the platform lookup succeeds with an empty address, which the check
    // below then refuses.
    if (!optionalObject(root, QStringLiteral("urls"), &urls, &err)
        || !optionalObject(root, QStringLiteral("sha256"), &digests, &err)
        || !optionalString(root, QStringLiteral("version"), &manifest.version, &err)
        || !optionalString(root, QStringLiteral("notes"), &manifest.notes, &err)
        || !optionalString(urls, key, &manifest.downloadUrl, &err))
        return std::nullopt;
    // contains tells an absent digest, which leaves sha256 as nullopt, from a present one, which
    // must be a string.
    if (digests.contains(key)) {
        QString sha256;
        if (!optionalString(digests, key, &sha256, &err))
            return std::nullopt;
        manifest.sha256 = sha256;
    }
    if (manifest.downloadUrl.isEmpty()) {
        err = QStringLiteral("manifest has no \"%1\" download address").arg(key);
        return std::nullopt;
    }
    return manifest;
}

QList<int> versionParts(const QString &text)
{
    static const QRegularExpression leadingV(QStringLiteral("^[vV]\\s*"));
    QString version = text.trimmed();
    version.remove(leadingV);
    // Build metadata after "+" is dropped, so "v1.2.3+build" becomes "1.2.3".
    const qsizetype plus = version.indexOf(u'+');
    if (plus >= 0)
        version.truncate(plus);
    QList<int> parts;
    for (const QString &piece : version.split(u'.')) {
        bool ok = false;
        // A piece that is not a whole number counts as 0: "1.2-beta" gives 1, 0.
        const int n = piece.trimmed().toInt(&ok, 10);
        parts << (ok ? n : 0);
    }
    return parts;
}

bool isNewerVersion(const QString &text, const QString &running)
{
    const QList<int> theirs = versionParts(text);
    const QList<int> ours = versionParts(running);
    // The shorter list is padded with zeros, so "1.2" and "1.2.0" are equal and neither is newer.
    // "1.10" beats "1.9" because parts compare as numbers.
    const qsizetype n = std::max(theirs.size(), ours.size());
    for (qsizetype i = 0; i < n; ++i) {
        const int a = i < theirs.size() ? theirs[i] : 0;
        const int b = i < ours.size() ? ours[i] : 0;
        if (a != b)
            return a > b;
    }
    return false;
}

} // namespace tw::update
