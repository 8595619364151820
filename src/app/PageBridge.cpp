/*
 * Answers the web page's requests to the native side. handle() looks up an action name in a fixed
 * table and awaits its handler, which reads fields from the request object and returns a JSON
 * value. The handlers cover settings, permissions, stored recordings, dictation, provider and
 * account setup, sign-in pages and the tool panel. Unknown actions and unacceptable input are
 * refused by throwing PageBridge::Refused with a readable text. The field readers instead fall
 * back to a default when a field is missing or has the wrong JSON type.
 */
#include "app/PageBridge.h"

#include "app/AccountFlow.h"
#include "app/AppModel.h"
#include "app/LoginItem.h"
#include "app/NotificationPresenter.h"
#include "app/RecordKey.h"
#include "app/Relaunch.h"
#include "capture/Dictation.h"
#include "core/AccountSignIn.h"
#include "core/DesktopSettings.h"
#include "core/Keychain.h"
#include "core/OwnKeySetup.h"
#include "core/Paths.h"
#include "core/Permission.h"
#include "core/ProviderChoice.h"
#include "core/ProviderProbe.h"
#include "core/ServerConfig.h"
#include "core/SessionStore.h"
#include "core/Settings.h"
#include "core/Supervisor.h"
#include "ui/PermissionTexts.h"
#include "ui/ToolPanel.h"

#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QKeySequence>
#include <QPointer>
#include <QSettings>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

#include <cmath>
#include <functional>

using PageBridge::Refused;

namespace {

using Handler = std::function<QCoro::Task<QJsonValue>(AppModel &, const QJsonObject &)>;

QJsonObject ok()
{
    return {{QStringLiteral("ok"), true}};
}

// A missing key, or one of another JSON type, gives the fallback; an empty string stays empty.
QString text(const QJsonObject &request, const char *key, const QString &fallback = {})
{
    const QJsonValue value = request.value(QLatin1String(key));
    return value.isString() ? value.toString() : fallback;
}

// Trimmed of white space; empty counts as missing.
std::optional<QString> trimmed(const QJsonObject &request, const char *key)
{
    const QString value = text(request, key).trimmed();
    return value.isEmpty() ? std::nullopt : std::optional<QString>(value);
}

bool flag(const QJsonObject &request, const char *key, bool fallback = false)
{
    // Only a real JSON boolean counts: the text "true" gives the fallback.
    const QJsonValue value = request.value(QLatin1String(key));
    return value.isBool() ? value.toBool() : fallback;
}

// A whole number; a text or a fraction takes the default.
int integer(const QJsonObject &request, const char *key, int fallback)
{
    const QJsonValue value = request.value(QLatin1String(key));
    // JSON numbers arrive as doubles, so a text such as "7" takes the fallback.
    if (!value.isDouble())
        return fallback;
    const double number = value.toDouble();
    // Fractions and values beyond ±1e9 are refused before the cast, which keeps the result within
    // int: 7 gives 7, while 2.5 and 3e12 give the fallback.
    if (std::trunc(number) != number || number < -1e9 || number > 1e9)
        return fallback;
    return static_cast<int>(number);
}

bool inUse(AppModel &model, const QString &id)
{
    const QString phase = model.client().phase();
    // A session counts as in use only while the client is recording, processing or paused on it;
    // an idle client's last session does not.
    const bool busy = phase == QLatin1String("recording") || phase == QLatin1String("processing") ||
        phase == QLatin1String("paused");
    return busy && model.client().session() == id;
}

bool signedIn()
{
    return AccountSignIn::storedKey().has_value();
}

QString providerMode()
{
    // The built-in server mode is reported as "own", and any other mode as "velko".
    return ServerConfig::mode() == ServerConfig::Mode::Builtin ? QStringLiteral("own")
                                                               : QStringLiteral("velko");
}

QCoro::Task<QJsonValue> settingsGet(AppModel &model, const QJsonObject &)
{
    const QSettings settings;
    const QFileInfo screenpipe(QDir::homePath() + QStringLiteral("/.vuvuvuv/bin/screenpipe"));
    // The notification check is the one awaited step here, and it finishes before the answer is
    // built.
    const bool notifications = co_await model.presenter().available();
    const QString build = QStringLiteral(VELKO_BUILD);
    co_return QJsonObject {
        {QStringLiteral("provider"), ProviderChoice::current().inUse()},
        {QStringLiteral("provider_mode"), providerMode()},
        {QStringLiteral("backend"), Settings::recorder()},
        {QStringLiteral("screenpipe"), screenpipe.isFile() && screenpipe.isExecutable()},
        {QStringLiteral("system_picker"), settings.value(Settings::useSystemPicker).toBool()},
        {QStringLiteral("retention_days"), Settings::retention()},
        // The desktop's notification server either answers or it does not; there is no
        // per-application consent to wait for.
        {QStringLiteral("notifications"),
         notifications ? QStringLiteral("on") : QStringLiteral("off")},
        {QStringLiteral("login_item"),
         LoginItem::enabled() ? QStringLiteral("on") : QStringLiteral("off")},
        {QStringLiteral("record_key"), model.recordKey().bound()},
        {QStringLiteral("record_key_choosable"), RecordKey::choosable()},
        {QStringLiteral("record_key_problem"), model.recordKey().problem().value_or(QString())},
        {QStringLiteral("host_error"), model.hostError().value_or(QString())},
        {QStringLiteral("server_error"), model.supervisor().serverError().value_or(QString())},
        {QStringLiteral("version"),
         QStringLiteral("%1 (%2)").arg(QCoreApplication::applicationVersion(), build)},
    };
}

QCoro::Task<QJsonValue> settingsSet(AppModel &model, const QJsonObject &request)
{
    QSettings settings;
    const QString key = text(request, "key");
    if (key == QLatin1String("backend")) {
        const QString value = text(request, "value");
        // Only the two recorders are accepted; anything else is refused before the setting
        // changes.
        if (value != QLatin1String("native") && value != QLatin1String("screenpipe"))
            throw Refused(QStringLiteral("unknown recorder"));
        settings.setValue(Settings::captureBackend, value);
        model.applyCaptureBackend();
    } else if (key == QLatin1String("system_picker")) {
        settings.setValue(Settings::useSystemPicker, flag(request, "value"));
    } else if (key == QLatin1String("retention_days")) {
        // Retention is clamped to 0..365 days: 400 stores 365, -3 stores 0, and a text or a
        // fraction stores the default 30.
        settings.setValue(Settings::retentionDays,
                          std::clamp(integer(request, "value", 30), 0, 365));
    } else if (key == QLatin1String("record_key")) {
        // In Qt's portable notation, as the page writes the keys pressed: "Ctrl+Alt+Meta+R".
        const QKeySequence keys =
            QKeySequence::fromString(text(request, "value"), QKeySequence::PortableText);
        // Exactly one key combination is allowed: "Ctrl+K, Ctrl+C" holds two and is refused, and
        // so is text that does not parse to a known key.
        if (keys.count() != 1 || keys[0].key() == Qt::Key_unknown)
            throw Refused(QStringLiteral("Those keys cannot be used — try a letter, a digit or "
                                         "a function key."));
        // When the record key rejects the keys, it returns a text, which goes back to the page as
        // the refusal.
        if (const std::optional<QString> refused = model.recordKey().choose(keys[0]))
            throw Refused(*refused);
    } else if (key == QLatin1String("login_item")) {
        // The choice is recorded before the attempt, so it counts as made even when setting it
        // fails.
        settings.setValue(Settings::loginItemChosen, true);
        if (!LoginItem::set(flag(request, "value")))
            throw Refused(QStringLiteral(
                "This computer did not take it — try again in the desktop's startup settings"));
    } else {
        throw Refused(QStringLiteral("unknown setting"));
    }
    co_return ok();
}

QString stateName(Permission::State state)
{
    switch (state) {
    case Permission::State::Granted:
        return QStringLiteral("granted");
    case Permission::State::Denied:
        return QStringLiteral("denied");
    case Permission::State::NotAsked:
        return QStringLiteral("not_asked");
    }
    // Reached only for a value outside the three states.
    return {};
}

QCoro::Task<QJsonValue> permissionsGet(AppModel &, const QJsonObject &)
{
    QJsonArray rows;
    for (const Permission permission : Permission::all())
        rows.append(QJsonObject {
            {QStringLiteral("id"), permission.rawValue()},
            {QStringLiteral("title"), PermissionTexts::title(permission.kind())},
            {QStringLiteral("why"), PermissionTexts::explanation(permission.kind())},
            {QStringLiteral("required"), permission.required()},
            {QStringLiteral("state"), stateName(permission.state())},
        });
    co_return rows;
}

QCoro::Task<QJsonValue> permissionsRequest(AppModel &, const QJsonObject &request)
{
    const std::optional<Permission> permission = Permission::fromRaw(text(request, "id"));
    if (!permission)
        throw Refused(QStringLiteral("unknown permission"));
    // The request's own result is not returned; the answer is ok whatever it gave.
    permission->request();
    co_return ok();
}

QCoro::Task<QJsonValue> permissionsRelaunch(AppModel &model, const QJsonObject &)
{
    // After the answer has left: the page would otherwise wait for a reply that never comes.
    QTimer::singleShot(0, &model, [&model] { Relaunch::now(model); });
    co_return ok();
}

QCoro::Task<QJsonValue> recordingsGet(AppModel &model, const QJsonObject &)
{
    QJsonArray rows;
    // Dates are sent as seconds since the epoch, with a fraction: 1500 ms becomes 1.5.
    for (const SessionStore::Session &session : SessionStore(Paths::dataDir()).list())
        rows.append(QJsonObject {
            {QStringLiteral("id"), session.id},
            {QStringLiteral("date"),
             static_cast<double>(session.date.toMSecsSinceEpoch()) / 1000.0},
            {QStringLiteral("bytes"), session.bytes},
            {QStringLiteral("in_use"), inUse(model, session.id)},
        });
    co_return rows;
}

QCoro::Task<QJsonValue> recordingsDelete(AppModel &model, const QJsonObject &request)
{
    const QString id = text(request, "id");
    if (id.isEmpty())
        throw Refused(QStringLiteral("which recording?"));
    // A session in use is refused, so the recording the client is working on is not removed.
    if (inUse(model, id))
        throw Refused(QStringLiteral("that recording is in use"));
    const QStringList removed = SessionStore(Paths::dataDir()).remove(id);
    // The answer reports how many entries the store says it removed.
    co_return QJsonObject {{QStringLiteral("removed"), removed.size()}};
}

QCoro::Task<QJsonValue> recordingsReveal(AppModel &, const QJsonObject &)
{
    DesktopSettings::reveal(Paths::dataDir());
    co_return ok();
}

QCoro::Task<QJsonValue> recordingsClearCache(AppModel &, const QJsonObject &)
{
    co_return QJsonObject {
        {QStringLiteral("cleared"), SessionStore(Paths::dataDir()).clearModelCache()}};
}

QCoro::Task<QJsonValue> voiceStart(AppModel &, const QJsonObject &)
{
    co_await Dictation::shared().start();
    co_return ok();
}

QCoro::Task<QJsonValue> voiceStop(AppModel &, const QJsonObject &)
{
    const QString said = co_await Dictation::shared().stop();
    co_return QJsonObject {{QStringLiteral("text"), said}};
}

QCoro::Task<QJsonValue> openPanel(DesktopSettings::Panel panel)
{
    // "ok" carries whatever DesktopSettings::open returned for that panel.
    co_return QJsonObject {{QStringLiteral("ok"), DesktopSettings::open(panel)}};
}

QCoro::Task<QJsonValue> logsShow(AppModel &, const QJsonObject &)
{
    QDesktopServices::openUrl(
        QUrl::fromLocalFile(QDir(Paths::logsDir()).filePath(QStringLiteral("server.log"))));
    co_return ok();
}

QCoro::Task<QJsonValue> providerGet(AppModel &, const QJsonObject &)
{
    const ServerConfig::Entries env = ServerConfig::readEnvFile();
    QJsonArray options;
    for (const ProviderChoice choice : ProviderChoice::allCases()) {
        const std::optional<Provider> own = choice.own();
        // A choice without its own provider, or whose provider has no key variable, reports an
        // empty key_var and key_saved false.
        const QString keyVar = own ? own->keyVar().value_or(QString()) : QString();
        options.append(QJsonObject {
            {QStringLiteral("id"), choice.rawValue()},
            {QStringLiteral("label"), choice.label()},
            {QStringLiteral("key_var"), keyVar},
            {QStringLiteral("key_saved"), !keyVar.isEmpty() && Keychain::get(keyVar).has_value()},
            {QStringLiteral("aws"), choice == ProviderChoice::Bedrock},
        });
    }
    co_return QJsonObject {
        {QStringLiteral("choice"), ProviderChoice::current().rawValue()},
        {QStringLiteral("in_use"), ProviderChoice::current().inUse()},
        {QStringLiteral("options"), options},
        {QStringLiteral("aws_profile"), env.value(QStringLiteral("AWS_PROFILE"))},
        {QStringLiteral("aws_region"),
         env.value(QStringLiteral("AWS_REGION"), QStringLiteral("us-west-2"))},
        {QStringLiteral("token_saved"),
         Keychain::get(QString(AccountSignIn::keyAccount)).has_value()},
        {QStringLiteral("signed_in"), signedIn()},
    };
}

// The pipeline picks up a new server mode on its next start; the page's settings come back
// after the reload.
void applyServerMode(AppModel &model)
{
    model.pages().reopenAfterReload(QStringLiteral("general"));
    // The restart waits 500 ms, after the current answer has been returned; the QPointer skips it
    // if the model is gone by then.
    QTimer::singleShot(500, &model, [model = QPointer<AppModel>(&model)] {
        if (!model)
            return;
        Supervisor &supervisor = model->supervisor();
        // Only a pipeline with a process is restarted; the account is refreshed either way.
        if (supervisor.pid() != 0) {
            supervisor.clearRestarts();
            supervisor.stop();
            supervisor.start();
        }
        model->account().refresh();
    });
}

QJsonObject probeAnswer(const ProviderProbe::Result &result)
{
    return {{QStringLiteral("ok"), result.ok}, {QStringLiteral("detail"), result.detail}};
}

QCoro::Task<QJsonValue> providerCheck(AppModel &model, const QJsonObject &request)
{
    const std::optional<ProviderChoice> choice =
        ProviderChoice::fromRawValue(text(request, "choice"));
    if (!choice)
        throw Refused(QStringLiteral("unknown provider"));
    // The guard lets the code after each await check that the model still exists.
    QPointer<AppModel> guard(&model);
    const std::optional<Provider> own = choice->own();
    // A choice without its own provider goes through the account: it needs the stored account
    // token, and a passing probe switches the server mode to remote.
    if (!own) {
        const std::optional<QString> token = Keychain::get(QString(AccountSignIn::keyAccount));
        if (!token)
            co_return QJsonObject {
                {QStringLiteral("ok"), false},
                {QStringLiteral("detail"), QStringLiteral("Sign in under Account first.")}};
        const ProviderProbe::Result result =
            co_await ProviderProbe::remote(ServerConfig::remoteURL(), token);
        if (result.ok && guard) {
            QSettings().setValue(Settings::serverMode, QStringLiteral("remote"));
            applyServerMode(*guard);
        }
        co_return probeAnswer(result);
    }
    // For the choice's own provider, key and region are trimmed and empty counts as missing. The
    // region defaults to us-west-2, and the profile is passed as given.
    const ProviderProbe::Result result = co_await OwnKeySetup::apply(
        *own, trimmed(request, "key"), text(request, "profile"),
        trimmed(request, "region").value_or(QStringLiteral("us-west-2")));
    // This branch writes no server mode here, but a passing check still triggers the reload and
    // the restart.
    if (result.ok && guard)
        applyServerMode(*guard);
    co_return probeAnswer(result);
}

// The first query item of `name` in a sign-in's callback, if any.
std::optional<QString> callbackItem(const QUrl &callback, const QString &name)
{
    // The first matching name wins: for "?ok=1&ok=0", ok is "1".
    for (const auto &[key, value] : QUrlQuery(callback).queryItems(QUrl::FullyDecoded))
        if (key == name)
            return value;
    return std::nullopt;
}

QCoro::Task<QJsonValue> authOpen(AppModel &, const QJsonObject &request)
{
    const QUrl url(text(request, "url"));
    // Only https addresses are opened; an invalid address or any other scheme is refused.
    if (!url.isValid() || url.scheme() != QLatin1String("https"))
        throw Refused(QStringLiteral("not a sign-in page"));
    QStringList covers;
    // Entries in "covers" that are not strings are skipped.
    for (const QJsonValue cover : request.value(QLatin1String("covers")).toArray())
        if (cover.isString())
            covers << cover.toString();
    const std::optional<QUrl> callback = co_await ToolPanel::shared().open(
        url, text(request, "vendor"), ToolPanel::imageFromDataUrl(text(request, "icon")), covers);
    // No callback gives done false, with ok false and an empty message.
    if (!callback)
        co_return QJsonObject {{QStringLiteral("done"), false},
                               {QStringLiteral("ok"), false},
                               {QStringLiteral("message"), QString()}};
    // "ok" is true only when the callback carries ok=1 exactly.
    co_return QJsonObject {
        {QStringLiteral("done"), true},
        {QStringLiteral("ok"),
         callbackItem(*callback, QStringLiteral("ok")) == QStringLiteral("1")},
        {QStringLiteral("message"),
         callbackItem(*callback, QStringLiteral("message")).value_or(QString())}};
}

QCoro::Task<QJsonValue> panelOpen(AppModel &, const QJsonObject &request)
{
    const QJsonValue params = request.value(QLatin1String("params"));
    bool valid = params.isObject();
    QMap<QString, QString> entries;
    const QJsonObject object = params.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        // Every value must be a string. When params is not an object, valid starts false and there
        // are no entries to loop over.
        valid = valid && it.value().isString();
        entries.insert(it.key(), it.value().toString());
    }
    // A non-empty "panel" entry is required.
    if (!valid || entries.value(QStringLiteral("panel")).isEmpty())
        throw Refused(QStringLiteral("which panel?"));
    const bool done = co_await ToolPanel::shared().show(
        entries, text(request, "title"), ToolPanel::imageFromDataUrl(text(request, "icon")));
    co_return QJsonObject {{QStringLiteral("done"), done}};
}

QCoro::Task<QJsonValue> panelClose(AppModel &, const QJsonObject &request)
{
    ToolPanel::shared().close(flag(request, "done"));
    co_return ok();
}

QCoro::Task<QJsonValue> accountDevice(AppModel &, const QJsonObject &)
{
    co_return QJsonObject {
        {QStringLiteral("device_key_id"), QSettings().value(Settings::deviceKeyId).toString()},
        {QStringLiteral("signed_in"), signedIn()},
        {QStringLiteral("mode"), providerMode()},
    };
}

QCoro::Task<QJsonValue> accountProviders(AppModel &, const QJsonObject &)
{
    QJsonArray rows;
    for (const AccountSignIn::Provider &provider :
         co_await AccountSignIn::providers(ServerConfig::remoteURL()))
        rows.append(QJsonObject {{QStringLiteral("id"), provider.id},
                                 {QStringLiteral("label"), provider.label}});
    co_return rows;
}

AccountSignIn &signer()
{
    // One sign-in object, made on the first call and parented to the application, serves every
    // account.signIn request.
    static AccountSignIn *signer = new AccountSignIn(QCoreApplication::instance());
    return *signer;
}

QCoro::Task<QJsonValue> accountSignIn(AppModel &model, const QJsonObject &request)
{
    // The provider is "google" when the request names none or sends it as something other than a
    // string.
    co_await model.account().signIn(text(request, "provider", QStringLiteral("google")), signer());
    co_return ok();
}

QCoro::Task<QJsonValue> accountSignOut(AppModel &model, const QJsonObject &request)
{
    model.account().signOut(flag(request, "everywhere"), flag(request, "delete"));
    co_return ok();
}

const QHash<QString, Handler> &handlers()
{
    // The table is built on first use, and lookups match the action name exactly.
    static const QHash<QString, Handler> table {
        {QStringLiteral("settings.get"), settingsGet},
        {QStringLiteral("settings.set"), settingsSet},
        {QStringLiteral("permissions.get"), permissionsGet},
        {QStringLiteral("permissions.request"), permissionsRequest},
        {QStringLiteral("permissions.relaunch"), permissionsRelaunch},
        {QStringLiteral("recordings.get"), recordingsGet},
        {QStringLiteral("recordings.delete"), recordingsDelete},
        {QStringLiteral("recordings.reveal"), recordingsReveal},
        {QStringLiteral("recordings.clearCache"), recordingsClearCache},
        {QStringLiteral("voice.start"), voiceStart},
        {QStringLiteral("voice.stop"), voiceStop},
        {QStringLiteral("loginItems.open"),
         [](AppModel &, const QJsonObject &) {
             // These two entries wrap openPanel to fit the handler signature, ignoring the model
             // and the request.
             return openPanel(DesktopSettings::Panel::Startup);
         }},
        {QStringLiteral("notifications.open"),
         [](AppModel &, const QJsonObject &) {
             return openPanel(DesktopSettings::Panel::Notifications);
         }},
        {QStringLiteral("logs.show"), logsShow},
        {QStringLiteral("provider.get"), providerGet},
        {QStringLiteral("provider.check"), providerCheck},
        {QStringLiteral("auth.open"), authOpen},
        {QStringLiteral("panel.open"), panelOpen},
        {QStringLiteral("panel.close"), panelClose},
        {QStringLiteral("account.device"), accountDevice},
        {QStringLiteral("account.providers"), accountProviders},
        {QStringLiteral("account.signIn"), accountSignIn},
        {QStringLiteral("account.signOut"), accountSignOut},
    };
    return table;
}

} // namespace

QCoro::Task<QJsonValue> PageBridge::handle(AppModel &model, QString action, QJsonObject request)
{
    const auto handler = handlers().constFind(action);
    if (handler == handlers().cend())
        throw Refused(QStringLiteral("unknown action %1").arg(action));
    // A Refused or any other exception thrown by a handler propagates out of this coroutine to
    // whoever awaits it.
    co_return co_await (*handler)(model, request);
}
