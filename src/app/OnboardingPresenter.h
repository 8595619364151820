#pragma once

#include "ui/OnboardingActions.h"

#include <QObject>

class AccountSignIn;
class AppModel;
class OnboardingView;

// Gives the onboarding views what they ask for from the application: the account's sign-in,
// the built-in choice, the permissions and the end of onboarding. Main thread only.
class OnboardingPresenter : public QObject
{
    Q_OBJECT

public:
    explicit OnboardingPresenter(AppModel &model, QObject *parent = nullptr);

    OnboardingActions actions();
    // A new view, for the main window to own.
    OnboardingView *createView();
    // The sign-in the view runs in the browser (a test shortens its time limit).
    AccountSignIn &signer() { return *m_signer; }

private:
    AppModel &m_model;
    AccountSignIn *m_signer;
};
