// The application model's account flows against the development account service.
#include "app/AccountFlow.h"
#include "app/AppModel.h"
#include "core/AccountSignIn.h"
#include "core/Keychain.h"
#include "support/AccountServiceFixture.h"
#include "support/SettingsHome.h"

#include <QCoro/QCoroTask>
#include <QSettings>
#include <QSignalSpy>

// Each test builds its own AppModel against the development service.
class TestAppAccount : public QObject
{
    Q_OBJECT

    SettingsHome home;
    AccountServiceFixture dev;

    // The model is given the session bus in place of the system bus.
    static AppModel::Options options()
    {
        AppModel::Options options;
        options.systemBus = QDBusConnection::sessionBus();
        return options;
    }

    // The failure's text, or nothing when the sign-in succeeded.
    static QCoro::Task<std::optional<QString>> signIn(AppModel &model, AccountSignIn &signer)
    {
        try {
            co_await model.account().signIn(QStringLiteral("dev"), signer);
        } catch (const AccountSignIn::Failure &failure) {
            co_return failure.description();
        }
        co_return std::nullopt;
    }

    // An empty string stands for no key in the keychain.
    QString key() const { return Keychain::get(AccountSignIn::keyAccount.toString()).value_or(""); }

private Q_SLOTS:
    void initTestCase() { QVERIFY(dev.start()); }
    void cleanupTestCase() { dev.stop(); }
    void init() { dev.resetWithSettings(); }

    // When the model does not answer, the sign-in still succeeded but reports a failure whose text
    // starts with this prefix and continues with the probe's detail, so the row compares only the
    // start. A failure of the sign-in itself passes its own text through.
    void signIn_data()
    {
        QTest::addColumn<QByteArray>("behaviour");
        QTest::addColumn<QString>("failure");
        QTest::newRow("signed in, the model answers") << QByteArray("{}") << QString();
        QTest::newRow("the model does not answer")
            << QByteArray(R"({"model_down":true})")
            << "Signed in, but the Velko AI server did not answer: ";
        QTest::newRow("the sign-in's own failure")
            << QByteArray(R"({"error":"blocked"})") << "This account is blocked.";
    }
    void signIn()
    {
        QFETCH(QByteArray, behaviour);
        QFETCH(QString, failure);
        dev.service->next(QJsonDocument::fromJson(behaviour).object());
        AppModel model(options());
        QSignalSpy email(&model.account(), &AccountFlow::emailChanged);
        AccountSignIn signer;
        const std::optional<QString> got = QCoro::waitFor(signIn(model, signer));
        if (failure.isEmpty()) {
            QCOMPARE(got, std::nullopt);
            // The server mode becomes "remote" only on full success; both failure rows leave the
            // setting absent.
            QCOMPARE(QSettings().value("serverMode").toString(), QString("remote"));
            // The email arrives later than the sign-in task's end, hence the retrying compare.
            QTRY_COMPARE(email.size(), 1);
            QCOMPARE(model.account().email(), std::optional<QString>("dev@velko.test"));
            QCOMPARE(model.account().name(), std::optional<QString>("Dev User"));
        } else {
            QVERIFY(got);
            QVERIFY2(got->startsWith(failure), qPrintable(*got));
            QVERIFY(!QSettings().contains("serverMode"));
            QCOMPARE(model.account().email(), std::nullopt);
        }
    }

    // A built-in server mode clears the account and asks nothing, even with a key stored; a remote
    // mode without a key also asks nothing.
    void refreshAccount_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("known");
        QTest::newRow("remote, signed in") << "remote" << true << true;
        QTest::newRow("remote, no key") << "remote" << false << false;
        QTest::newRow("built-in, signed in") << "builtin" << true << false;
    }
    void refreshAccount()
    {
        QFETCH(QString, mode);
        QFETCH(bool, signedIn);
        QFETCH(bool, known);
        AppModel model(options());
        if (signedIn) {
            AccountSignIn signer;
            QCOMPARE(QCoro::waitFor(signIn(model, signer)), std::nullopt);
            QTRY_VERIFY(model.account().email());
        }
        QSettings().setValue("serverMode", mode);
        // Counts the requests made so far, so only those of the refresh are compared.
        const qsizetype before = dev.service->requests().size();
        QCoro::waitFor(model.account().refresh());
        QCOMPARE(model.account().email().has_value(), known);
        QCOMPARE(model.account().name().has_value(), known);
        // Only a signed-in remote account is asked for.
        QCOMPARE(dev.service->requests().size() - before, known ? 1 : 0);
    }

    // Deleting the account takes precedence over signing out everywhere.
    void signOut_data()
    {
        QTest::addColumn<bool>("everywhere");
        QTest::addColumn<bool>("deleteAccount");
        QTest::addColumn<QString>("path");
        QTest::newRow("this computer") << false << false << "/v1/me/keys/revoke";
        QTest::newRow("everywhere") << true << false << "/v1/me/signout-all";
        QTest::newRow("delete account wins over everywhere") << true << true << "/v1/me/delete";
        QTest::newRow("delete account") << false << true << "/v1/me/delete";
    }
    void signOut()
    {
        QFETCH(bool, everywhere);
        QFETCH(bool, deleteAccount);
        QFETCH(QString, path);
        AppModel model(options());
        // Onboarding is finished first so that the sign-out's reset shows: one onboardedChanged
        // signal, the stored flag false and one request to come to the front.
        model.finishOnboarding();
        QVERIFY(model.onboarded());
        AccountSignIn signer;
        QCOMPARE(QCoro::waitFor(signIn(model, signer)), std::nullopt);
        QTRY_VERIFY(model.account().email());
        QSignalSpy onboarded(&model, &AppModel::onboardedChanged);
        QSignalSpy front(&model, &AppModel::frontRequested);

        QCoro::waitFor(model.account().signOut(everywhere, deleteAccount));
        QStringList paths;
        for (const QJsonValue &request : dev.service->requests())
            paths << request["path"].toString();
        // The sign-out's request must be the last one recorded and appear exactly once.
        QVERIFY2(paths.endsWith(path), qPrintable(paths.join(' ')));
        QCOMPARE(paths.count(path), 1);
        QVERIFY(key().isEmpty());
        QVERIFY(!QSettings().contains(AccountSignIn::keyIdSetting));
        QCOMPARE(model.account().email(), std::nullopt);
        QCOMPARE(model.account().name(), std::nullopt);
        QVERIFY(!model.onboarded());
        QCOMPARE(onboarded.size(), 1);
        QCOMPARE(QSettings().value("onboarded").toBool(), false);
        QCOMPARE(front.size(), 1);
    }

    // webAction starts the sign-out without waiting for it, so the test retries until the key is
    // gone.
    void pageAsksToSignOut()
    {
        AppModel model(options());
        AccountSignIn signer;
        QCOMPARE(QCoro::waitFor(signIn(model, signer)), std::nullopt);
        const QString before = key();
        model.webAction(QStringLiteral("signOut"));
        QTRY_VERIFY(key().isEmpty());
        // The profile's own reading after the sign-in may reach the service before or after it.
        QList<QJsonObject> revokes;
        for (const QJsonValue &request : dev.service->requests()) {
            if (request["path"].toString() == QLatin1String("/v1/me/keys/revoke"))
                revokes << request.toObject();
        }
        QCOMPARE(revokes.size(), 1);
        // The revoke was authorised with the key held before the sign-out.
        QCOMPARE(revokes.constFirst()["headers"]["authorization"].toString(), "Bearer " + before);
    }
};

QTEST_MAIN(TestAppAccount)
#include "tst_appaccount.moc"
