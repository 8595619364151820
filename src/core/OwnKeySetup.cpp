/*
 * Checks a provider with a sent key, or else with the one saved in the keyring. Only when that
 * check succeeds does it store the sent key, write the built-in server's configuration and set the
 * server mode to built-in.
 */
#include "core/OwnKeySetup.h"

#include "core/Keychain.h"
#include "core/ServerConfig.h"
#include "core/Settings.h"

#include <QSettings>

#include <stdexcept>

namespace OwnKeySetup {

QCoro::Task<ProviderProbe::Result> apply(Provider own, std::optional<QString> sentKey,
                                         QString profile, QString region)
{
    const std::optional<QString> keyVar = own.keyVar();
    std::optional<QString> key = sentKey;
    if (!key && keyVar)
        key = Keychain::get(*keyVar);
    const ProviderProbe::Result result = co_await ProviderProbe::builtin(own, key, profile, region);
    if (!result.ok)
        co_return result;
    // A key loaded from the keyring is not written back. Only a newly sent key is stored, and only
    // after it has passed the check.
    if (keyVar && sentKey)
        Keychain::set(*keyVar, *sentKey);
    // A failure message from writing the configuration is thrown, after the key has already been
    // stored.
    if (const std::optional<QString> failure = ServerConfig::writeBuiltin(own, profile, region))
        throw std::runtime_error(failure->toStdString());
    QSettings().setValue(Settings::serverMode, QStringLiteral("builtin"));
    co_return result;
}

} // namespace OwnKeySetup
