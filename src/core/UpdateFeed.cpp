/*
 * Verifies and parses the signed update feed using libsodium's Ed25519 detached verification and
 * Qt's JSON classes. read() calls verify() first and parses only after it passes, so an unsigned
 * or altered feed yields an error string before any field is looked at. read() returns either a
 * Release or the reason it failed, and architecture() supplies the key under which the archive
 * entry is looked up.
 */
#include "core/UpdateFeed.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <sodium.h>
#include <sys/utsname.h>

namespace UpdateFeed {

QUrl signatureUrl(const QUrl &feed)
{
    // Only the path gets ".sig" while scheme, host and query stay, so "/feed.json?x=1" becomes
    // "/feed.json.sig?x=1".
    QUrl url = feed;
    url.setPath(feed.path() + QStringLiteral(".sig"));
    return url;
}

bool verify(const QByteArray &data, const QByteArray &signature, const QByteArray &publicKey)
{
    // sodium_init runs on every call and fails only when the library cannot initialise, and in
    // that case nothing verifies.
    if (sodium_init() < 0)
        return false;
    // Both inputs are decoded as strict Base64 after trimming whitespace. An invalid character, or
    // a decoded length other than 32 key bytes or 64 signature bytes, gives false.
    const QByteArray key =
        QByteArray::fromBase64(publicKey.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    const QByteArray sig =
        QByteArray::fromBase64(signature.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (key.size() != crypto_sign_PUBLICKEYBYTES || sig.size() != crypto_sign_BYTES)
        return false;
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(sig.constData()),
                                       reinterpret_cast<const unsigned char *>(data.constData()),
                                       static_cast<unsigned long long>(data.size()),
                                       reinterpret_cast<const unsigned char *>(key.constData())) ==
        0;
}

std::variant<Release, QString> read(const QByteArray &feed, const QByteArray &signature,
                                    const QByteArray &publicKey, const QUrl &feedUrl,
                                    const QString &arch)
{
    if (!verify(feed, signature, publicKey))
        return QStringLiteral("the update feed's signature does not match this build's key");
    const QJsonDocument document = QJsonDocument::fromJson(feed);
    if (!document.isObject())
        return QStringLiteral("the update feed is not a JSON object");
    const QJsonObject root = document.object();
    Release release;
    release.version = QVersionNumber::fromString(root.value(QLatin1String("version")).toString());
    if (release.version.isNull())
        return QStringLiteral("the update feed names no version");
    release.notes = root.value(QLatin1String("notes")).toString();

    const QJsonObject archive =
        root.value(QLatin1String("archives")).toObject().value(arch).toObject();
    // A feed without an entry for this architecture is still a valid release, with an empty
    // archive URL.
    if (archive.isEmpty())
        return release;
    const QString url = archive.value(QLatin1String("url")).toString();
    const QByteArray sha256 =
        QByteArray::fromHex(archive.value(QLatin1String("sha256")).toString().toLatin1());
    // A missing or non-numeric size becomes -1 and fails the size check below.
    const double size = archive.value(QLatin1String("size")).toDouble(-1);
    release.archive.url = feedUrl.resolved(QUrl(url));
    const QString scheme = release.archive.url.scheme();
    // url.isEmpty is tested on its own because resolving an empty URL gives back the feed's own
    // address, which would pass the other tests.
    if (url.isEmpty() || !release.archive.url.isValid() ||
        (scheme != QLatin1String("https") && scheme != QLatin1String("http")))
        return QStringLiteral("the update feed names no valid address for the %1 archive")
            .arg(arch);
    if (sha256.size() != 32)
        return QStringLiteral("the update feed names no SHA-256 for the %1 archive").arg(arch);
    // Sizes from just above 0 up to 1e12 are accepted, and the cast below truncates the value to
    // whole bytes.
    if (size <= 0 || size > 1e12)
        return QStringLiteral("the update feed names no size for the %1 archive").arg(arch);
    release.archive.sha256 = sha256;
    release.archive.size = static_cast<qint64>(size);
    return release;
}

QString architecture()
{
    // The kernel's name for it, as the archives are named: "x86_64", "aarch64".
    utsname system {};
    if (::uname(&system) != 0)
        return {};
    return QString::fromLatin1(system.machine);
}

} // namespace UpdateFeed
