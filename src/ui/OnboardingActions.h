#pragma once

#include "core/Permission.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

// What the onboarding views ask of the application. The views only show and collect; whoever
// creates them fills these in (the application, or a test).
struct OnboardingActions
{
    struct Provider
    {
        QString id;
        QString label;
        bool operator==(const Provider &) const = default;
    };
    // A model provider the user can run with a key of their own.
    struct OwnProvider
    {
        QString id;
        QString label;
    };
    struct Outcome
    {
        enum Kind { Done, Cancelled, Failed };
        Kind kind = Done;
        QString message; // what the user reads when it failed
    };

    // The account service's identity providers.
    std::function<QCoro::Task<QList<Provider>>()> providers;
    // Signs in through the browser; Cancelled when cancelSignIn() ended the wait.
    std::function<QCoro::Task<Outcome>(QString provider)> signIn;
    std::function<void()> cancelSignIn;
    // The built-in choice: the providers a key can be given for, and the check that switches
    // to it when the key works.
    std::function<QList<OwnProvider>()> ownProviders;
    std::function<QCoro::Task<Outcome>(QString provider, QString key)> useOwnKey;

    // Read on every refresh of the permissions list; never prompts.
    std::function<Permission::State(Permission)> state;
    // Asks for the permission; the text when nothing could be asked.
    std::function<std::optional<QString>(Permission)> request;
    // Whether the desktop has a settings panel for the permission.
    std::function<bool(Permission)> hasSettings;
    // The state when this process started.
    std::function<Permission::State(Permission)> stateAtLaunch;
    std::function<void()> relaunch;
    // Whether the desktop took the recording shortcut; unset reads as taken.
    std::function<bool()> hotKey;

    // Ends onboarding.
    std::function<void()> finish;
};
