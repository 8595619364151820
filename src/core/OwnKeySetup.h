#pragma once

#include "core/Provider.h"
#include "core/ProviderProbe.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

// Switches the pipeline to the built-in model server with a provider of the user's own, once a
// check with the key answers: the settings page and onboarding both go through here.
namespace OwnKeySetup {

// Checks `own` with `sentKey`, or with the saved key when none is sent. When the check works:
// keeps a sent key in the keyring, writes the built-in server's configuration and sets the
// server mode to built-in; throws std::runtime_error when the configuration cannot be written.
// The pipeline picks the mode up on its next start.
QCoro::Task<ProviderProbe::Result> apply(Provider own, std::optional<QString> sentKey,
                                         QString profile, QString region);

} // namespace OwnKeySetup
