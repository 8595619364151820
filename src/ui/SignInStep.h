#pragma once

#include "ui/OnboardingActions.h"
#include "ui/TokenColors.h"

#include <QWidget>

#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

// Signs the user in with one of the account service's identity providers in the browser, or
// sets Velko AI up with a model key of the user's own. `done` runs once either has worked.
class SignInStep : public QWidget
{
    Q_OBJECT

public:
    SignInStep(const OnboardingActions &actions, std::function<void()> done,
               QWidget *parent = nullptr);

    // Replaces the provider buttons with the service's list.
    void loadProviders();
    QList<OnboardingActions::Provider> providers() const { return m_providers; }
    // The provider being signed in with.
    std::optional<QString> busy() const { return m_busy; }
    std::optional<QString> error() const { return m_error; }

protected:
    void changeEvent(QEvent *event) override;

private:
    QLabel *text(const QString &content, int pixelSize, const VelkoTokens::Pair &color);
    QCoro::Task<> signIn(QString provider);
    QCoro::Task<> checkKey();
    void setProviders(const QList<OnboardingActions::Provider> &providers);
    void render();

    const OnboardingActions &m_actions;
    std::function<void()> m_done;
    QList<OnboardingActions::Provider> m_providers {
        {QStringLiteral("google"), QStringLiteral("Google")}};
    std::optional<QString> m_busy;
    std::optional<QString> m_error;
    bool m_checking = false;
    TokenColors m_colors;

    QVBoxLayout *m_buttons;
    QList<QPushButton *> m_providerButtons;
    QWidget *m_waiting;
    QLabel *m_errorLabel;
    QPushButton *m_ownToggle;
    QWidget *m_own;
    QComboBox *m_ownProvider;
    QLineEdit *m_key;
    QPushButton *m_check;
    QLabel *m_checkDetail;
};
