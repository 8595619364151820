/*
 * Signs this computer into an account service and signs it out again. Sign-in sends the browser,
 * through WebAuthSession, to the service's start address with a PKCE challenge and a random state.
 * It checks the state that comes back on the callback and exchanges the returned code and the
 * verifier for a device key, kept in the Keychain, with its id, when given, in QSettings. Each
 * sign-out posts with the stored key to a service path, then forgets the key locally whatever the
 * answer. send turns every reply into an Answer; post adds exceptions for bad addresses and
 * transport failures.
 */
#include "core/AccountSignIn.h"

#include "core/JsonField.h"
#include "core/Keychain.h"

#include <QCoro/QCoroNetworkReply>
#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QSysInfo>
#include <QUrl>
#include <QUrlQuery>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include <sys/random.h>

using namespace std::chrono_literals;

namespace {

// Thrown when a base address plus path, or the finished sign-in address, fails to parse as an
// absolute URL with a host.
const QString notAUrl = QStringLiteral("the server's address is not a URL");
const QString callbackScheme = QStringLiteral("vuvuvuv");
// The account service knows desktop sign-ins by this platform name and has no other: it goes
// over the wire as it is, whatever desktop signs in.
const QString platformName = QStringLiteral("mac");

// A status of 0 is how callers tell a transport failure from any HTTP answer, error statuses
// included, which keep their JSON body.
struct Answer
{
    int status = 0; // the HTTP status, 0 when no HTTP answer came
    QJsonObject json; // the answer when it is a JSON object, else empty
    QString error; // the transport's error text when no HTTP answer came
};

// base + path as an absolute URL with a host, or nothing.
std::optional<QUrl> makeUrl(const QString &base, const QString &path)
{
    // StrictMode makes stray characters invalid instead of repairing them; a base without a
    // scheme, such as server.test with /v1/me, parses as relative and yields nothing.
    const QUrl url(base + path, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        return std::nullopt;
    return url;
}

QCoro::Task<Answer> send(QUrl url, std::optional<QJsonObject> body, std::optional<QString> key,
                         std::chrono::milliseconds timeout)
{
    QNetworkAccessManager network;
    QNetworkRequest request(url);
    // Aborts the transfer when no data moves for this long; the reply then finishes with an error.
    request.setTransferTimeout(int(timeout.count()));
    if (key)
        request.setRawHeader("Authorization", "Bearer " + key->toUtf8());
    QNetworkReply *reply;
    if (body) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        reply = network.post(request, QJsonDocument(*body).toJson(QJsonDocument::Compact));
    } else {
        reply = network.get(request);
    }
    co_await qCoro(reply).waitForFinished();
    Answer answer;
    // The status attribute is set only once an HTTP answer arrived, so a 401 or 500 still fills
    // status and json; a body that is not a JSON object leaves json empty.
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) {
        answer.status = status.toInt();
        answer.json = QJsonDocument::fromJson(reply->readAll()).object();
    } else {
        answer.error = reply->errorString();
    }
    reply->deleteLater();
    co_return answer;
}

// POST with a JSON body; a transport failure throws `failed` with the system's text.
QCoro::Task<Answer> post(std::optional<QUrl> url, QJsonObject body, std::optional<QString> key)
{
    // HTTP error statuses are returned, not thrown: each caller judges the status itself.
    if (!url)
        throw AccountSignIn::Failure::failed(notAUrl);
    const Answer answer = co_await send(*url, body, key, 20s);
    if (answer.status == 0)
        throw AccountSignIn::Failure::failed(answer.error);
    co_return answer;
}

using JsonField::text;

// Every character outside letters, digits and -._~ is escaped, so a value holding & or = cannot
// break the query; My PC becomes My%20PC.
QString percentEncoded(const QString &value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

// A value from /etc/machine-info, which is written in shell syntax: quoted or not.
QString unquoted(QString value)
{
    // Inside double quotes a backslash is dropped and the character after it kept as it is, so
    // "Dev \"A\"" gives Dev "A"; single quotes keep their contents literally; a value whose quotes
    // do not match is only trimmed.
    value = value.trimmed();
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
        value.back() == value.front()) {
        const QChar quote = value.front();
        value = value.mid(1, value.size() - 2);
        if (quote == u'"') {
            QString out;
            for (qsizetype i = 0; i < value.size(); ++i) {
                if (value[i] == u'\\' && i + 1 < value.size())
                    ++i;
                out += value[i];
            }
            value = out;
        }
    }
    return value;
}

QCoro::Task<> signOutWith(QString server, QString path, bool revokeThisKey)
{
    const std::optional<QString> key = AccountSignIn::storedKey();
    QSettings settings;
    const QVariant keyId = settings.value(AccountSignIn::keyIdSetting);
    // Revoking this key needs its stored id to name it; without one no request is sent, but the
    // key is still forgotten below. The other sign-outs send an empty body.
    if (key && (!revokeThisKey || keyId.isValid())) {
        QJsonObject body;
        if (revokeThisKey)
            body.insert(QStringLiteral("id"), keyId.toString());
        try {
            co_await post(makeUrl(AccountSignIn::baseAddress(server), path), body, key);
        } catch (const AccountSignIn::Failure &) {
            // The key is forgotten here whatever the service says.
        }
    }
    // Reached whatever the service answered, or whether it was reached at all, so the key and its
    // id are dropped here.
    Keychain::remove(AccountSignIn::keyAccount);
    QSettings().remove(AccountSignIn::keyIdSetting);
}

} // namespace

AccountSignIn::Failure::Failure(Kind kind, const QString &message)
    : m_kind(kind)
    , m_message(message)
    , m_what(description().toUtf8())
{ }

AccountSignIn::Failure AccountSignIn::Failure::refused(const QString &message)
{
    return Failure(Kind::Refused, message);
}

AccountSignIn::Failure AccountSignIn::Failure::failed(const QString &message)
{
    return Failure(Kind::Failed, message);
}

AccountSignIn::Failure AccountSignIn::Failure::cancelled()
{
    return Failure(Kind::Cancelled, QString());
}

QString AccountSignIn::Failure::description() const
{
    return m_kind == Kind::Cancelled ? QStringLiteral("Sign-in was cancelled.") : m_message;
}

AccountSignIn::AccountSignIn(QObject *parent)
    : QObject(parent)
{ }

QCoro::Task<AccountSignIn::Account> AccountSignIn::signIn(QString server, QString provider)
{
    const QString base = baseAddress(server);
    // 48 random bytes give a 64-character base64url verifier and 24 give a 32-character state; the
    // verifier stays here and is sent only in the token exchange below.
    const QString verifier = random(48);
    const QString state = random(24);
    const QString name = label();

    // The provider is percent-encoded so it stays one path segment whatever it holds.
    std::optional<QUrl> start = makeUrl(base, u"/auth/" + percentEncoded(provider) + u"/start");
    if (!start)
        throw Failure::failed(notAUrl);
    // Built without a braced list: GCC 12 destroys one in a coroutine twice.
    QStringList query;
    query << QStringLiteral("platform=") + percentEncoded(platformName);
    query << QStringLiteral("code_challenge=") + percentEncoded(challenge(verifier));
    query << QStringLiteral("state=") + percentEncoded(state);
    query << QStringLiteral("label=") + percentEncoded(name);
    start->setQuery(query.join(u'&'), QUrl::StrictMode);
    if (!start->isValid())
        throw Failure::failed(notAUrl);

    // Suspends until the session ends; only the Callback end goes on to read the returned URL.
    const WebAuthSession::Result result = co_await m_session.open(*start, callbackScheme);
    switch (result.end) {
    case WebAuthSession::End::CouldNotOpen:
        throw Failure::failed(QStringLiteral("the sign-in window could not open"));
    case WebAuthSession::End::Cancelled:
        throw Failure::cancelled();
    case WebAuthSession::End::TimedOut:
        throw Failure::failed(QStringLiteral("sign-in did not finish"));
    case WebAuthSession::End::Callback:
        break;
    }

    const QUrlQuery callback(result.url);
    // The state is checked before any error, so a callback from another sign-in attempt is
    // rejected even when it reports a failure.
    if (!callback.hasQueryItem(QStringLiteral("state")) ||
        callback.queryItemValue(QStringLiteral("state"), QUrl::FullyDecoded) != state)
        throw Failure::failed(
            QStringLiteral("the sign-in came back for another request — try again"));
    // Errors the service reports become refused failures with a message for the user; known codes
    // get their own text and any other code a generic one.
    if (callback.hasQueryItem(QStringLiteral("error"))) {
        const QString error = callback.queryItemValue(QStringLiteral("error"), QUrl::FullyDecoded);
        if (error == u"cancelled")
            throw Failure::refused(QStringLiteral("Sign-in was cancelled."));
        if (error == u"expired")
            throw Failure::refused(QStringLiteral("The sign-in took too long — try again."));
        if (error == u"blocked")
            throw Failure::refused(QStringLiteral("This account is blocked."));
        throw Failure::refused(QStringLiteral("Sign-in failed — try again."));
    }
    if (!callback.hasQueryItem(QStringLiteral("code")))
        throw Failure::failed(QStringLiteral("no sign-in code came back — try again"));
    const QString code = callback.queryItemValue(QStringLiteral("code"), QUrl::FullyDecoded);

    QJsonObject exchange;
    exchange.insert(QStringLiteral("code"), code);
    exchange.insert(QStringLiteral("code_verifier"), verifier);
    exchange.insert(QStringLiteral("label"), name);
    const Answer answer =
        co_await post(makeUrl(base, QStringLiteral("/auth/app/token")), exchange, std::nullopt);
    const std::optional<QString> key = text(answer.json, QStringLiteral("key"));
    // Any status but 200, a missing key or one without the device prefix fails, with the service's
    // error text when it gave one; the prefix check matches storedKey, so a key saved here can be
    // read back.
    if (answer.status != 200 || !key || !key->startsWith(deviceKeyPrefix))
        throw Failure::failed(
            text(answer.json, QStringLiteral("error"))
                .value_or(QStringLiteral("the server did not give this computer a key")));

    // The key is saved before its id; when the answer names no id an older one is removed, so
    // signOut will not revoke some other key by a stale id.
    Keychain::set(keyAccount, *key);
    QSettings settings;
    if (const auto keyId = text(answer.json, QStringLiteral("key_id")))
        settings.setValue(keyIdSetting, *keyId);
    else
        settings.remove(keyIdSetting);
    const QJsonObject user = answer.json.value(QStringLiteral("user")).toObject();
    co_return Account {text(user, QStringLiteral("email")), text(user, QStringLiteral("name")),
                       text(user, QStringLiteral("status"))};
}

QCoro::Task<QList<AccountSignIn::Provider>> AccountSignIn::providers(QString server)
{
    QList<Provider> list;
    // A bad address, a transport failure, a non-200 status or a list with no usable entry all end
    // in the single default provider, so the list is never empty.
    if (const auto url = makeUrl(baseAddress(server), QStringLiteral("/auth/providers"))) {
        const Answer answer = co_await send(*url, std::nullopt, std::nullopt, 10s);
        if (answer.status == 200) {
            const QJsonArray entries = answer.json.value(QStringLiteral("providers")).toArray();
            for (const QJsonValue entry : entries) {
                const QJsonObject object = entry.toObject();
                const auto id = text(object, QStringLiteral("id"));
                const auto label = text(object, QStringLiteral("label"));
                if (id && label)
                    list.append({*id, *label});
            }
        }
    }
    if (list.isEmpty())
        list.append({QStringLiteral("google"), QStringLiteral("Google")});
    co_return list;
}

QCoro::Task<std::optional<QJsonObject>> AccountSignIn::account(QString server)
{
    const std::optional<QString> key = storedKey();
    const auto url = makeUrl(baseAddress(server), QStringLiteral("/v1/me"));
    // Without a stored key or a valid address no request is made; a non-200 status or an empty or
    // non-object body also gives nothing, so callers cannot tell signed-out from unreachable.
    if (!key || !url)
        co_return std::nullopt;
    const Answer answer = co_await send(*url, std::nullopt, key, 15s);
    if (answer.status != 200 || answer.json.isEmpty())
        co_return std::nullopt;
    co_return answer.json;
}

QCoro::Task<> AccountSignIn::signOut(QString server)
{
    // Revokes only this computer's key, named by its stored id.
    return signOutWith(server, QStringLiteral("/v1/me/keys/revoke"), true);
}

QCoro::Task<> AccountSignIn::signOutEverywhere(QString server)
{
    return signOutWith(server, QStringLiteral("/v1/me/signout-all"), false);
}

QCoro::Task<> AccountSignIn::deleteAccount(QString server)
{
    return signOutWith(server, QStringLiteral("/v1/me/delete"), false);
}

std::optional<QString> AccountSignIn::storedKey()
{
    std::optional<QString> key = Keychain::get(keyAccount);
    // A stored value without the device prefix counts as no key at all.
    if (!key || !key->startsWith(deviceKeyPrefix))
        return std::nullopt;
    return key;
}

QString AccountSignIn::baseAddress(const QString &server)
{
    qsizetype begin = 0;
    qsizetype end = server.size();
    while (begin < end && (server[begin] == u' ' || server[begin] == u'\t'))
        ++begin;
    while (end > begin && (server[end - 1] == u' ' || server[end - 1] == u'\t'))
        --end;
    while (end > begin && server[end - 1] == u'/')
        --end;
    return server.mid(begin, end - begin);
}

QString AccountSignIn::random(int n)
{
    QByteArray bytes(n, Qt::Uninitialized);
    qsizetype filled = 0;
    // getrandom may fill less than asked or be interrupted; the loop goes on until all n bytes are
    // filled and aborts the program on any other error.
    while (filled < n) {
        const ssize_t got = getrandom(bytes.data() + filled, size_t(n - filled), 0);
        if (got > 0)
            filled += got;
        else if (errno != EINTR)
            qFatal("getrandom failed: %s", std::generic_category().message(errno).c_str());
    }
    // Base64url without padding uses only letters, digits, - and _, so the value needs no escaping
    // in a query.
    return QString::fromLatin1(
        bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString AccountSignIn::challenge(const QString &verifier)
{
    // The PKCE S256 challenge: SHA-256 of the verifier's UTF-8 bytes, base64url without padding,
    // 43 characters for the 32-byte digest.
    return QString::fromLatin1(
        QCryptographicHash::hash(verifier.toUtf8(), QCryptographicHash::Sha256)
            .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString AccountSignIn::label()
{
    QFile info(QStringLiteral("/etc/machine-info"));
    if (info.open(QIODevice::ReadOnly | QIODevice::Text)) {
        while (!info.atEnd()) {
            const QString line = QString::fromUtf8(info.readLine()).trimmed();
            // The first PRETTY_HOSTNAME with a non-empty value wins; indexOf finds the '=' right
            // after the key, so an '=' inside the value is kept.
            if (line.startsWith(QLatin1StringView("PRETTY_HOSTNAME="))) {
                QString pretty = unquoted(line.mid(line.indexOf(u'=') + 1));
                if (!pretty.isEmpty())
                    return pretty;
            }
        }
    }
    const QString host = QSysInfo::machineHostName();
    return host.isEmpty() ? QStringLiteral("Linux") : host;
}
