#pragma once

#include "ui/OnboardingActions.h"

#include <QWidget>

class PermissionsStep;
class SignInStep;

// The first run, shown in the main window until it ends: sign-in, then the permissions step
// unless the required permissions are granted already. It ends only through actions.finish.
class OnboardingView : public QWidget
{
    Q_OBJECT

public:
    enum class Step { SignIn, Permissions };

    explicit OnboardingView(OnboardingActions actions, QWidget *parent = nullptr);

    Step step() const { return m_step; }
    SignInStep *signInStep() { return m_signIn; }
    // None before the step is reached.
    PermissionsStep *permissionsStep() { return m_permissions; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void afterSignIn();

    OnboardingActions m_actions;
    Step m_step = Step::SignIn;
    SignInStep *m_signIn;
    PermissionsStep *m_permissions = nullptr;
    bool m_providersLoaded = false;
};
