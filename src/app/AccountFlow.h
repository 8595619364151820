#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <optional>

class AccountSignIn;
class Supervisor;

// The signed-in account as the application shows it, and the flows that change it, against the
// address in "serverURL": sign-in with the remote model checked, refresh, and the three
// sign-outs. Main thread only.
class AccountFlow : public QObject
{
    Q_OBJECT
    Q_PROPERTY(std::optional<QString> email READ email NOTIFY emailChanged)
    Q_PROPERTY(std::optional<QString> name READ name NOTIFY nameChanged)

public:
    explicit AccountFlow(Supervisor &supervisor, QObject *parent = nullptr);

    std::optional<QString> email() const { return m_email; }
    std::optional<QString> name() const { return m_name; }

    // Reads the signed-in account into email and name; none in built-in mode.
    QCoro::Task<> refresh();
    // Signs in with `signer` and checks that the remote model answers with the new key; then the
    // pipeline uses the account. Throws AccountSignIn::Failure.
    QCoro::Task<> signIn(QString provider, AccountSignIn &signer);
    // Signs out (this computer, everywhere, or by deleting the account) and stops the pipeline.
    QCoro::Task<> signOut(bool everywhere, bool deleteAccount);

Q_SIGNALS:
    void emailChanged();
    void nameChanged();
    // The user is signed out: the application returns to onboarding.
    void signedOut();

private:
    void setAccount(const std::optional<QString> &email, const std::optional<QString> &name);

    Supervisor &m_supervisor;
    std::optional<QString> m_email;
    std::optional<QString> m_name;
};
