/*
 * Keeps the signed-in account's email and name, and runs the coroutines that change them against
 * ServerConfig's remote address. Each coroutine holds a QPointer to itself across its awaits and
 * returns early, before touching members, if the object was destroyed meanwhile. signIn switches
 * the saved server mode to remote and restarts a running supervisor so the pipeline picks up the
 * account, then refreshes. signOut clears the account, stops the supervisor and emits signedOut.
 * setAccount emits a change signal only for a value that differs.
 */
#include "app/AccountFlow.h"

#include "core/AccountSignIn.h"
#include "core/Keychain.h"
#include "core/ProviderProbe.h"
#include "core/ServerConfig.h"
#include "core/Settings.h"
#include "core/Supervisor.h"

#include <QJsonObject>
#include <QPointer>
#include <QSettings>

AccountFlow::AccountFlow(Supervisor &supervisor, QObject *parent)
    : QObject(parent)
    , m_supervisor(supervisor)
{ }

QCoro::Task<> AccountFlow::refresh()
{
    // Built-in mode has no account, so both values are cleared without a network call.
    if (ServerConfig::mode() == ServerConfig::Mode::Builtin) {
        setAccount(std::nullopt, std::nullopt);
        co_return;
    }
    QPointer<AccountFlow> self(this);
    const std::optional<QJsonObject> account =
        co_await AccountSignIn::account(ServerConfig::remoteURL());
    // The object may have been destroyed while the request was pending.
    if (!self)
        co_return;
    // A missing account, a missing field or a non-string field all give nullopt: {"email": 5}
    // yields no email.
    const auto text = [&account](const QString &name) -> std::optional<QString> {
        const QJsonValue value = account ? account->value(name) : QJsonValue();
        return value.isString() ? std::optional(value.toString()) : std::nullopt;
    };
    setAccount(text(QStringLiteral("email")), text(QStringLiteral("name")));
}

QCoro::Task<> AccountFlow::signIn(QString provider, AccountSignIn &signer)
{
    const QString server = ServerConfig::remoteURL();
    QPointer<AccountFlow> self(this);
    co_await signer.signIn(server, provider);
    // Read after sign-in so the probe uses the key that sign-in just stored; it may be absent.
    const std::optional<QString> key = Keychain::get(AccountSignIn::keyAccount.toString());
    const ProviderProbe::Result probe = co_await ProviderProbe::remote(server, key);
    if (!self)
        co_return;
    // The sign-in has already happened, but the server mode is not switched and the pipeline is
    // not restarted.
    if (!probe.ok)
        throw AccountSignIn::Failure::failed(
            QStringLiteral("Signed in, but the Velko AI server did not answer: ") + probe.detail);
    QSettings().setValue(Settings::serverMode, QStringLiteral("remote"));
    // Restarts only when a pipeline process exists; clearRestarts comes first so the new start is
    // not counted with earlier restarts.
    if (m_supervisor.pid() != 0) {
        m_supervisor.clearRestarts();
        m_supervisor.stop();
        m_supervisor.start();
    }
    // Not awaited: its task runs on its own and guards itself against destruction.
    refresh();
}

QCoro::Task<> AccountFlow::signOut(bool everywhere, bool deleteAccount)
{
    const QString server = ServerConfig::remoteURL();
    QPointer<AccountFlow> self(this);
    if (deleteAccount)
        co_await AccountSignIn::deleteAccount(server);
    else if (everywhere)
        co_await AccountSignIn::signOutEverywhere(server);
    else
        co_await AccountSignIn::signOut(server);
    if (!self)
        co_return;
    // Reached only when the server call returned; if it throws, the account and the pipeline stay
    // as they were.
    setAccount(std::nullopt, std::nullopt);
    m_supervisor.stop();
    Q_EMIT signedOut();
}

void AccountFlow::setAccount(const std::optional<QString> &email,
                             const std::optional<QString> &name)
{
    // Each value is compared before it is stored, so an unchanged field emits nothing.
    if (m_email != email) {
        m_email = email;
        Q_EMIT emailChanged();
    }
    if (m_name != name) {
        m_name = name;
        Q_EMIT nameChanged();
    }
}
