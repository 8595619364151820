#pragma once

#include "ui/OnboardingActions.h"
#include "ui/TokenColors.h"

#include <QWidget>

class PermissionsList;
class QPushButton;

// The permissions list with "Continue", available once the required permissions are granted,
// and "Skip for now"; both end onboarding.
class PermissionsStep : public QWidget
{
    Q_OBJECT

public:
    explicit PermissionsStep(const OnboardingActions &actions, QWidget *parent = nullptr);

    PermissionsList *list() { return m_list; }

protected:
    void changeEvent(QEvent *event) override;

private:
    TokenColors m_colors;
    PermissionsList *m_list;
    QPushButton *m_continue;
};
