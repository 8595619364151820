/*
 * Assembles the OnboardingActions callbacks an onboarding view uses: account sign-in through a
 * member AccountSignIn, setup with a provider's own key, permission queries and requests,
 * relaunch, the record-key check and finishing onboarding. Callbacks that reach the model or the
 * signer capture QPointers. A call made after either is destroyed does nothing or returns a fixed
 * answer. Permission states are snapshotted once per process, so a view can compare a permission's
 * current state with its state at launch.
 */
#include "app/OnboardingPresenter.h"

#include "app/AccountFlow.h"
#include "app/AppModel.h"
#include "app/RecordKey.h"
#include "app/Relaunch.h"
#include "core/AccountSignIn.h"
#include "core/OwnKeySetup.h"
#include "core/ProviderChoice.h"
#include "core/ServerConfig.h"
#include "ui/OnboardingView.h"

#include <QHash>
#include <QPointer>

#include <stdexcept>

namespace {

// What the permissions were when this process started: turning one on later may need a
// restart before it applies.
Permission::State atLaunch(Permission permission)
{
    // The static is built on the first call only, reading every permission's state then; later
    // calls read the same snapshot.
    static const QHash<int, Permission::State> states = [] {
        QHash<int, Permission::State> read;
        for (const Permission each : Permission::all())
            read.insert(each.kind(), each.state());
        return read;
    }();
    // A kind missing from the snapshot counts as NotAsked.
    return states.value(permission.kind(), Permission::State::NotAsked);
}

using Outcome = OnboardingActions::Outcome;

} // namespace

OnboardingPresenter::OnboardingPresenter(AppModel &model, QObject *parent)
    : QObject(parent)
    , m_model(model)
    , m_signer(new AccountSignIn(this))
{
    // Calling it here takes the snapshot when the presenter is built, not when a view first asks.
    atLaunch(Permission::Screen);
}

OnboardingActions OnboardingPresenter::actions()
{
    OnboardingActions actions;
    actions.providers = []() -> QCoro::Task<QList<OnboardingActions::Provider>> {
        QList<OnboardingActions::Provider> providers;
        for (const AccountSignIn::Provider &provider :
             co_await AccountSignIn::providers(ServerConfig::remoteURL()))
            providers << OnboardingActions::Provider {provider.id, provider.label};
        co_return providers;
    };
    actions.signIn =
        [model = QPointer<AppModel>(&m_model),
         signer = QPointer<AccountSignIn>(m_signer)](QString provider) -> QCoro::Task<Outcome> {
        // With the model or the signer gone, the attempt reports Cancelled with no text.
        if (!model || !signer)
            co_return Outcome {Outcome::Cancelled, {}};
        try {
            co_await model->account().signIn(provider, *signer);
        } catch (const AccountSignIn::Failure &failure) {
            // Only a Cancelled failure maps to Cancelled; every other failure kind becomes Failed,
            // carrying its description.
            co_return Outcome {failure.kind() == AccountSignIn::Failure::Kind::Cancelled
                                   ? Outcome::Cancelled
                                   : Outcome::Failed,
                               failure.description()};
        }
        co_return Outcome {};
    };
    actions.cancelSignIn = [signer = QPointer<AccountSignIn>(m_signer)] {
        if (signer)
            signer->session()->cancel();
    };
    actions.ownProviders = [] {
        QList<OnboardingActions::OwnProvider> providers;
        for (const ProviderChoice choice : ProviderChoice::allCases())
            if (const std::optional<Provider> own = choice.own(); own && own->keyVar())
                providers << OnboardingActions::OwnProvider {choice.rawValue(), choice.label()};
        return providers;
    };
    actions.useOwnKey = [](QString choice, QString key) -> QCoro::Task<Outcome> {
        const std::optional<ProviderChoice> chosen = ProviderChoice::fromRawValue(choice);
        const std::optional<Provider> own = chosen ? chosen->own() : std::nullopt;
        if (!own)
            co_return Outcome {Outcome::Failed, QStringLiteral("Choose a provider.")};
        try {
            const ProviderProbe::Result result =
                co_await OwnKeySetup::apply(*own, key, QString(), QStringLiteral("us-west-2"));
            co_return Outcome {result.ok ? Outcome::Done : Outcome::Failed, result.detail};
        } catch (const std::runtime_error &error) {
            co_return Outcome {Outcome::Failed, QString::fromStdString(error.what())};
        }
    };
    actions.state = [](Permission permission) {
        return permission.state();
    };
    actions.request = [](Permission permission) {
        return permission.request();
    };
    actions.hasSettings = [](Permission permission) {
        return permission.settingsURL().has_value();
    };
    actions.stateAtLaunch = atLaunch;
    actions.relaunch = [model = QPointer<AppModel>(&m_model)] {
        if (model)
            Relaunch::now(*model);
    };
    actions.hotKey = [model = QPointer<AppModel>(&m_model)] {
        // Answers true when the model is gone, as well as when a record key is bound.
        return !model || !model->recordKey().bound().isEmpty();
    };
    actions.finish = [model = QPointer<AppModel>(&m_model)] {
        if (model)
            model->finishOnboarding();
    };
    return actions;
}

OnboardingView *OnboardingPresenter::createView()
{
    // Each call builds a new view with a fresh set of actions, and the caller owns it.
    return new OnboardingView(actions());
}
