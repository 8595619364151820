// A new user's first run in the main window: sign-in through the test browser against the
// development account service, the permissions step with the desktop's accessibility off, the
// pipeline's page once onboarding ends, and a first task recorded through the reference
// pipeline.
#include "app/AppModel.h"
#include "app/MainWindowPresenter.h"
#include "app/RecordingControl.h"
#include "core/AccountSignIn.h"
#include "core/Keychain.h"
#include "core/PipelineClient.h"
#include "core/Settings.h"
#include "core/Supervisor.h"
#include "support/AccountServiceFixture.h"
#include "support/SettingsHome.h"
#include "ui/MainWindow.h"
#include "ui/OnboardingView.h"
#include "ui/PipelineWebView.h"
#include "ui/SignInStep.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QStackedWidget>
#include <QTest>

class TestOnboardingSignIn : public QObject
{
    Q_OBJECT

    SettingsHome home;
    AccountServiceFixture dev;

    // The desktop's accessibility switch, which the permissions step turns on.
    // Both switches: a desktop test before this one may have left the screen reader's on.
    static void setAccessibility(bool enabled)
    {
        for (const char *property : {"IsEnabled", "ScreenReaderEnabled"}) {
            QDBusMessage set = QDBusMessage::createMethodCall(
                "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set");
            set << QString("org.a11y.Status") << QString(property)
                << QVariant::fromValue(QDBusVariant(enabled));
            QDBusConnection::sessionBus().call(set);
        }
    }

    // Where the onboarding stands, for a failure message.
    static QString describe(const QPointer<OnboardingView> &view, AppModel &model)
    {
        if (!view)
            return QStringLiteral("onboarding closed, onboarded %1").arg(model.onboarded());
        const SignInStep *step = view->findChild<SignInStep *>();
        if (!step)
            return QStringLiteral("step %1").arg(int(view->step()));
        return QStringLiteral("signing in: busy '%1', error '%2'")
            .arg(step->busy().value_or("-"), step->error().value_or("-"));
    }

    static QWidget *current(MainWindow &window)
    {
        return window.findChild<QStackedWidget *>()->currentWidget();
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(dev.start());
        qputenv("VELKO_STAGE_DELAY", "0.05");
    }
    void cleanupTestCase() { dev.stop(); }

    void init() { dev.resetWithSettings(); }

    void aFailedSignInSaysWhyAndStaysOnTheStep()
    {
        dev.service->next({{"error", "blocked"}});
        AppModel::Options options;
        options.systemBus = QDBusConnection::sessionBus();
        AppModel model(options);
        MainWindowPresenter presenter(model, true);
        presenter.open();
        auto *view = presenter.window().findChild<OnboardingView *>();
        QVERIFY(view);
        QTRY_VERIFY(view->findChild<QPushButton *>("dev"));
        view->findChild<QPushButton *>("dev")->click();
        QLabel *error = view->findChild<QLabel *>("error");
        QTRY_VERIFY_WITH_TIMEOUT(error->isVisible(), 20000);
        QCOMPARE(error->text(), QString("This account is blocked."));
        QVERIFY(view->findChild<QPushButton *>("dev")->isEnabled());
        QVERIFY(!model.onboarded());
        QVERIFY(!Keychain::get(AccountSignIn::keyAccount.toString()));
    }

    void aNewUserRecordsAFirstTask()
    {
        setAccessibility(false);
        AppModel::Options options;
        options.systemBus = QDBusConnection::sessionBus();
        AppModel model(options);
        MainWindowPresenter presenter(model, true);
        presenter.open();
        model.launch();
        QCOMPARE(current(presenter.window())->objectName(), QString("onboarding"));
        QPointer<OnboardingView> view = presenter.window().findChild<OnboardingView *>();
        QTRY_VERIFY(view->findChild<QPushButton *>("dev"));
        QCOMPARE(view->findChild<QPushButton *>("dev")->text(),
                 QString("Continue with Development account"));

        const qsizetype opened = dev.browser.opened.size();
        view->findChild<QPushButton *>("dev")->click();
        // The sign-in also asks the account service's model to answer, which a loaded machine
        // takes its time over.
        QTRY_VERIFY2_WITH_TIMEOUT(view && view->step() == OnboardingView::Step::Permissions,
                                  qPrintable(describe(view, model)), 90000);
        QVERIFY(AccountSignIn::storedKey());
        QCOMPARE(QSettings().value(Settings::serverMode).toString(), QString("remote"));
        QCOMPARE(dev.browser.opened.size(), opened + 1);

        // Accessibility is the one permission asked for from here; Continue follows it.
        auto *next = view->findChild<QPushButton *>("continue");
        QVERIFY(!next->isEnabled());
        auto *row = view->findChild<QWidget *>("accessibility");
        row->findChild<QPushButton *>("ask")->click();
        QTRY_VERIFY_WITH_TIMEOUT(next->isEnabled(), 5000);
        QVERIFY(!model.onboarded());
        next->click();
        QVERIFY(model.onboarded());
        QVERIFY(QSettings().value(Settings::onboarded).toBool());
        // Signing out later starts again at the first step.
        QTRY_VERIFY(!presenter.window().findChild<OnboardingView *>());

        QTRY_COMPARE_WITH_TIMEOUT(model.supervisor().phase().kind, SupervisorPhase::Running, 60000);
        QTRY_VERIFY(presenter.window().findChild<PipelineWebView *>());
        // The page shows beside the place where a tool's sign-in opens.
        QVERIFY(current(presenter.window())
                    ->isAncestorOf(presenter.window().findChild<PipelineWebView *>()));

        QTRY_VERIFY_WITH_TIMEOUT(model.client().connected(), 30000);
        QCOMPARE(model.client().phase(), QString("idle"));
        model.recording().toggle();
        QTRY_VERIFY2_WITH_TIMEOUT(model.client().phase() == "recording",
                                  qPrintable(model.recording().lastCommandError().value_or("-")),
                                  10000);
        QTest::qWait(1500);
        model.recording().toggle();
        QTRY_COMPARE_WITH_TIMEOUT(model.client().phase(), QString("review"), 60000);
        model.supervisor().stop();
    }
};

QTEST_MAIN(TestOnboardingSignIn)
#include "tst_onboardingsignin.moc"
