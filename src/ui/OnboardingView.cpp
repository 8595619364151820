#include "ui/OnboardingView.h"

#include "ui/PermissionsStep.h"
#include "ui/SignInStep.h"

#include <QVBoxLayout>

OnboardingView::OnboardingView(OnboardingActions actions, QWidget *parent)
    : QWidget(parent)
    , m_actions(std::move(actions))
    , m_signIn(new SignInStep(m_actions, [this] { afterSignIn(); }))
{
    setObjectName(QStringLiteral("onboarding"));
    setMinimumSize(640, 560);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(40, 40, 40, 40);
    layout->addWidget(m_signIn);
}

void OnboardingView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_providersLoaded)
        return;
    m_providersLoaded = true;
    m_signIn->loadProviders();
}

void OnboardingView::afterSignIn()
{
    bool granted = true;
    for (const Permission permission : Permission::all())
        if (permission.required() && m_actions.state(permission) != Permission::State::Granted) {
            granted = false;
            break;
        }
    if (granted) {
        m_actions.finish();
        return;
    }
    m_step = Step::Permissions;
    m_permissions = new PermissionsStep(m_actions);
    // The layout gives up the sign-in's item: it is ours to delete.
    delete layout()->replaceWidget(m_signIn, m_permissions);
    // At once, not on the event loop's next turn: the step and what shows agree.
    m_permissions->show();
    m_signIn->hide();
    m_signIn->deleteLater();
    m_signIn = nullptr;
}
