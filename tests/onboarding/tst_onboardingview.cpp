// The onboarding's steps and the permissions list, with the application's answers given by
// each case.
#include "ui/OnboardingView.h"
#include "ui/PermissionTexts.h"
#include "ui/PermissionsList.h"
#include "ui/PermissionsStep.h"
#include "ui/SignInStep.h"
#include "ui/VelkoTokens.h"

#include <QApplication>
#include <QCoro/QCoroSignal>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using State = Permission::State;
using Outcome = OnboardingActions::Outcome;

// Registering these enums as metatypes lets the data-driven cases below use them as QTest columns
// and read them back with QFETCH.
Q_DECLARE_METATYPE(Permission::State)
Q_DECLARE_METATYPE(PermissionTexts::Session)
Q_DECLARE_METATYPE(Permission::Kind)
Q_DECLARE_METATYPE(Outcome::Kind)

// The application as the views see it: a sign-in that waits until released, and permission
// states the test sets.
class FakeApp : public QObject
{
    Q_OBJECT

public:
    // Screen and Accessibility start Granted, the two states the allowed case decides on, so a
    // case only sets what it tests; any kind missing from the hash reads as NotAsked through
    // state.
    QHash<int, State> states {{Permission::Screen, State::Granted},
                              {Permission::Accessibility, State::Granted}};
    // Read by stateAtLaunch; left empty, every kind was NotAsked at launch, and only restart fills
    // it.
    QHash<int, State> atLaunch;
    // Handed out by providers; the "dev" entry gives the button name most cases click and the text
    // "Continue with Dev".
    QList<OnboardingActions::Provider> providers {{"dev", "Dev"}, {"github", "GitHub"}};
    // The answer hasSettings gives for every permission, which rows varies to choose between a
    // settings button and a note.
    bool settings = true;
    // Returned by hotKey; false makes shortcutHint expect the hint label to exist.
    bool hotKey = true;
    // Counted per call to finish, so cases can compare exact totals such as 1, 2 or 3 in allowed.
    int finished = 0;
    int relaunched = 0;
    // Each permission passed to request, in call order.
    QList<Permission> requested;
    // Returned unchanged by request; nullopt unless a case sets a reason that the row should show.
    std::optional<QString> requestMessage;
    // The last provider and key given to useOwnKey, stored before the coroutine suspends so ownKey
    // can check them straight after the click.
    std::pair<QString, QString> ownKey;

    // Every callback captures this and reads the fields at call time, so the FakeApp must outlive
    // any view built from these actions, and a field changed later, as
    // grantedInTheSettingsShowsWithinASecond does, is seen on the next call.
    OnboardingActions actions()
    {
        OnboardingActions actions;
        // Returns a copy of the list as it stands when the coroutine runs, with nothing to wait
        // for.
        actions.providers = [this]() -> QCoro::Task<QList<OnboardingActions::Provider>> {
            co_return QList<OnboardingActions::Provider>(providers);
        };
        // The provider name is ignored; the coroutine suspends until released is emitted and
        // returns that Outcome, so each case decides when and how the sign-in ends.
        actions.signIn = [this](QString) -> QCoro::Task<Outcome> {
            co_return co_await qCoro(this, &FakeApp::released);
        };
        // Ends the waiting sign-in through the same signal with a Cancelled outcome and no detail,
        // matching the "cancelled" row of signIn.
        actions.cancelSignIn = [this] {
            Q_EMIT released(Outcome {Outcome::Cancelled, {}});
        };
        // A fixed list; ownKey expects the first entry, "anthropic", to be the provider sent when
        // none is picked.
        actions.ownProviders = [] {
            return QList<OnboardingActions::OwnProvider> {{"anthropic", "Anthropic"},
                                                          {"openai", "OpenAI"}};
        };
        // Records the pair first, then waits on released exactly as signIn does.
        actions.useOwnKey = [this](QString provider, QString key) -> QCoro::Task<Outcome> {
            ownKey = {provider, key};
            co_return co_await qCoro(this, &FakeApp::released);
        };
        actions.state = [this](Permission p) {
            return states.value(p.kind(), State::NotAsked);
        };
        // Records the permission and returns requestMessage, so a case can make the ask fail with
        // a reason.
        actions.request = [this](Permission p) {
            requested << p;
            return requestMessage;
        };
        actions.hasSettings = [this](Permission) {
            return settings;
        };
        // Only restart sets atLaunch, so elsewhere every kind reads NotAsked at launch.
        actions.stateAtLaunch = [this](Permission p) {
            return atLaunch.value(p.kind(), State::NotAsked);
        };
        actions.relaunch = [this] {
            ++relaunched;
        };
        actions.hotKey = [this] {
            return hotKey;
        };
        actions.finish = [this] {
            ++finished;
        };
        return actions;
    }

Q_SIGNALS:
    // Resumes whichever signIn or useOwnKey coroutine is waiting, with the emitted outcome as its
    // result.
    void released(Outcome outcome);
};

// Each case builds its own FakeApp and views, so no state carries from one case to the next except
// the application palette.
class TestOnboardingView : public QObject
{
    Q_OBJECT

    static QPushButton *button(QWidget *in, const QString &name)
    {
        // Looks up by object name and gives nullptr when absent, which providersComeFromTheService
        // relies on to see the Google button gone.
        return in->findChild<QPushButton *>(name);
    }
    static QWidget *row(PermissionsList *list, Permission permission)
    {
        // Permission rows are looked up by the permission's raw value as object name.
        return list->findChild<QWidget *>(permission.rawValue());
    }

private Q_SLOTS:
    // Before the fetched list arrives the step holds one Google provider; after it, exactly the
    // FakeApp's two.
    void providersComeFromTheService()
    {
        FakeApp app;
        OnboardingView view(app.actions());
        QCOMPARE(view.signInStep()->providers().size(), 1); // Google until the list arrives
        // Providers with a mark of their own show it.
        QVERIFY(!button(&view, "google")->icon().isNull());
        // The list is compared with QTRY after show, leaving the event loop time to deliver the
        // providers coroutine's result.
        view.show();
        QTRY_COMPARE(view.signInStep()->providers(), app.providers);
        QCOMPARE(button(&view, "github")->text(), QString("Continue with GitHub"));
        QVERIFY(button(&view, "github")->icon().isNull());
        QVERIFY(!button(&view, "google"));
    }

    // Each row sets the sign-in outcome and two permission states, then expects a finish count,
    // whether the permissions step shows, and the error text; e.g. Done with accessibility granted
    // and microphone NotAsked finishes at once, since a missing microphone does not hold
    // onboarding back.
    void signIn_data()
    {
        QTest::addColumn<Outcome::Kind>("outcome");
        QTest::addColumn<State>("accessibility");
        QTest::addColumn<State>("microphone");
        QTest::addColumn<bool>("finished");
        QTest::addColumn<bool>("permissions");
        QTest::addColumn<QString>("error");
        QTest::newRow("signed in, required granted: onboarding ends")
            << Outcome::Done << State::Granted << State::NotAsked << true << false << "";
        QTest::newRow("signed in, accessibility missing: the permissions")
            << Outcome::Done << State::NotAsked << State::Granted << false << true << "";
        QTest::newRow("cancelled: nothing shown")
            << Outcome::Cancelled << State::Granted << State::Granted << false << false << "";
        QTest::newRow("failed: the reason shown")
            << Outcome::Failed << State::Granted << State::Granted << false << false
            << "This account is blocked.";
    }
    void signIn()
    {
        QFETCH(Outcome::Kind, outcome);
        QFETCH(State, accessibility);
        QFETCH(State, microphone);
        QFETCH(bool, finished);
        QFETCH(bool, permissions);
        QFETCH(QString, error);
        FakeApp app;
        // Screen keeps its default Granted, so accessibility alone decides whether the permissions
        // step is needed.
        app.states[Permission::Accessibility] = accessibility;
        app.states[Permission::Microphone] = microphone;
        OnboardingView view(app.actions());
        view.show();
        QTRY_VERIFY(button(&view, "dev"));
        QWidget *waiting = view.findChild<QWidget *>("waiting");
        QVERIFY(!waiting->isVisible());

        // While one sign-in waits, both provider buttons are disabled but only the clicked one
        // changes its text, and the waiting widget appears.
        button(&view, "dev")->click();
        QCOMPARE(view.signInStep()->busy(), std::optional<QString>("dev"));
        QCOMPARE(button(&view, "dev")->text(), QString("Signing in…"));
        QCOMPARE(button(&view, "github")->text(), QString("Continue with GitHub"));
        QVERIFY(!button(&view, "dev")->isEnabled());
        QVERIFY(!button(&view, "github")->isEnabled());
        QVERIFY(waiting->isVisible());

        // Resumes the suspended signIn coroutine with this row's outcome and detail.
        Q_EMIT app.released(Outcome {outcome, error});
        // One condition covers all four rows: either the view has moved on to permissions or the
        // sign-in step is no longer busy.
        QTRY_VERIFY(view.step() == OnboardingView::Step::Permissions || !view.signInStep()->busy());
        QCOMPARE(app.finished, finished ? 1 : 0);
        QCOMPARE(view.step() == OnboardingView::Step::Permissions, permissions);
        // Once the permissions step shows, the sign-in step's buttons are no longer checked.
        if (permissions) {
            QVERIFY(view.permissionsStep());
            QVERIFY(view.permissionsStep()->isVisible());
            return;
        }
        // Cancelled and Failed both return the step to idle: buttons enabled, text back to
        // "Continue with Dev", waiting hidden.
        QCOMPARE(view.signInStep()->busy(), std::nullopt);
        QVERIFY(button(&view, "dev")->isEnabled());
        QCOMPARE(button(&view, "dev")->text(), QString("Continue with Dev"));
        QVERIFY(!waiting->isVisible());
        QLabel *shown = view.findChild<QLabel *>("error");
        // The label is visible only for a non-empty reason, so the cancelled row expects it hidden
        // with empty text.
        QCOMPARE(shown->isVisible(), !error.isEmpty());
        QCOMPARE(shown->text(), error);
    }

    void cancelEndsTheWaitSilently()
    {
        FakeApp app;
        OnboardingView view(app.actions());
        view.show();
        QTRY_VERIFY(button(&view, "dev"));
        button(&view, "dev")->click();
        // Cancel goes through cancelSignIn, which emits released with Cancelled, ending the wait
        // without an error or a finish.
        button(&view, "cancel")->click();
        QTRY_COMPARE(view.signInStep()->busy(), std::nullopt);
        QCOMPARE(view.signInStep()->error(), std::nullopt);
        QVERIFY(!view.findChild<QLabel *>("error")->isVisible());
        QCOMPARE(app.finished, 0);
    }

    // A working key finishes onboarding once; a refused key finishes nothing and shows its detail.
    void ownKey_data()
    {
        QTest::addColumn<Outcome::Kind>("outcome");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<int>("finished");
        QTest::newRow("the key works") << Outcome::Done << "claude" << 1;
        QTest::newRow("the key is refused") << Outcome::Failed << "invalid x-api-key" << 0;
    }
    void ownKey()
    {
        QFETCH(Outcome::Kind, outcome);
        QFETCH(QString, detail);
        QFETCH(int, finished);
        FakeApp app;
        OnboardingView view(app.actions());
        view.show();
        QPushButton *check = button(&view, "check");
        // The check button stays hidden until the own-key path is opened.
        QVERIFY(!check->isVisible());
        button(&view, "ownKey")->click();
        QVERIFY(check->isVisible());
        QVERIFY(!check->isEnabled()); // no key yet
        // The typed key has spaces around it; useOwnKey must receive "sk-test" trimmed, and the
        // button enables once any key is present.
        QTest::keyClicks(view.findChild<QWidget *>("key"), "  sk-test ");
        QVERIFY(check->isEnabled());
        check->click();
        QCOMPARE(app.ownKey.first, QString("anthropic"));
        QCOMPARE(app.ownKey.second, QString("sk-test"));
        QCOMPARE(check->text(), QString("Checking…"));
        // While the key is checked the provider buttons are disabled, so a sign-in cannot start
        // alongside it.
        QTRY_VERIFY(button(&view, "dev"));
        QVERIFY(!button(&view, "dev")->isEnabled());

        Q_EMIT app.released(Outcome {outcome, detail});
        // The button leaving "Checking…" marks the check as done for both outcomes.
        QTRY_VERIFY(check->text() != QString("Checking…"));
        QCOMPARE(app.finished, finished);
        // A finished onboarding needs no further checks; the rest covers the refused key.
        if (finished)
            return;
        QLabel *shown = view.findChild<QLabel *>("checkDetail");
        QVERIFY(shown->isVisible());
        QCOMPARE(shown->text(), detail);
        QVERIFY(check->isEnabled());
    }

    // Each row sets one permission's state and whether the desktop has settings for it, then
    // expects the ask button's text and a part of the note.
    void rows_data()
    {
        QTest::addColumn<Permission::Kind>("kind");
        QTest::addColumn<State>("state");
        QTest::addColumn<bool>("settings");
        QTest::addColumn<QString>("button"); // empty: none
        QTest::addColumn<QString>("note"); // a part of it; empty: none
        QTest::newRow("granted: no button, no note")
            << Permission::Microphone << State::Granted << true << ""
            << "";
        QTest::newRow("accessibility can be turned on from here")
            << Permission::Accessibility << State::NotAsked << false << "Turn On"
            << "";
        QTest::newRow("no X11 session: how to get one")
            << Permission::Screen << State::NotAsked << true << ""
            << "on Xorg";
        QTest::newRow("no XInput 2") << Permission::InputMonitoring << State::NotAsked << true << ""
                                     << "XInput 2";
        QTest::newRow("no microphone, sound settings")
            << Permission::Microphone << State::NotAsked << true << "Open Sound Settings"
            << "desktop's sound settings";
        QTest::newRow("no microphone, no settings")
            << Permission::Microphone << State::NotAsked << false << ""
            << "pavucontrol";
        QTest::newRow("no speech model: the package")
            << Permission::Speech << State::NotAsked << true << ""
            << "pocketsphinx-en-us";
        // Denied with settings offers "Open Settings"; without settings the note points to
        // pavucontrol instead.
        QTest::newRow("turned off in the settings")
            << Permission::Microphone << State::Denied << true << "Open Settings"
            << "Turned off in the desktop's settings";
        QTest::newRow("turned off, no settings: what to do instead")
            << Permission::Microphone << State::Denied << false << ""
            << "pavucontrol";
    }
    void rows()
    {
        QFETCH(Permission::Kind, kind);
        QFETCH(State, state);
        QFETCH(bool, settings);
        QFETCH(QString, button);
        QFETCH(QString, note);
        FakeApp app;
        // The other kinds keep the defaults, Screen and Accessibility Granted and the rest
        // NotAsked.
        app.states[kind] = state;
        app.settings = settings;
        const OnboardingActions actions = app.actions();
        PermissionsList list(actions);
        list.show();
        QWidget *shown = row(&list, kind);
        QPushButton *ask = TestOnboardingView::button(shown, "ask");
        // An empty expected text means the ask button must be hidden.
        QCOMPARE(ask->isVisible(), !button.isEmpty());
        if (!button.isEmpty())
            QCOMPARE(ask->text(), button);
        QLabel *noteLabel = shown->findChild<QLabel *>("note");
        QCOMPARE(noteLabel->isVisible(), !note.isEmpty());
        // contains with an empty string is always true, so rows with no note are checked by
        // visibility alone.
        QVERIFY2(noteLabel->text().contains(note), qPrintable(noteLabel->text()));
        // Only Granted gets the check mark; NotAsked and Denied both show the empty circle.
        QCOMPARE(shown->findChild<QLabel *>("mark")->text(),
                 state == State::Granted ? QString("✓") : QString("○"));
        const QString title = shown->findChild<QLabel *>("title")->text();
        // The title ends in "  (optional)" exactly when Permission reports the kind as not
        // required.
        QCOMPARE(title.endsWith("  (optional)"), !Permission(kind).required());
        // Texts of this desktop, not another system's.
        for (QLabel *label : shown->findChildren<QLabel *>())
            QVERIFY2(!label->text().contains("System Settings") && !label->text().contains("Mac"),
                     qPrintable(label->text()));
    }

    // Clicks come from the devices in a Wayland session: the row says what that access means,
    // that it is optional and what to type; the X11 row stays as it is.
    void inputMonitoringRow_data()
    {
        // These rows call PermissionTexts::row directly, with the session given, so no widget or
        // desktop is involved.
        QTest::addColumn<PermissionTexts::Session>("session");
        QTest::addColumn<State>("state");
        QTest::addColumn<QStringList>("explanation"); // parts of it
        QTest::addColumn<QString>("note"); // empty: none
        // Both Wayland rows share these parts; only the note changes with whether a device is
        // readable.
        const QStringList wayland {"mouse devices", "Optional",
                                   "sudo usermod -aG input $USER, then log out and back in",
                                   "Every program you run could then read the input devices"};
        QTest::newRow("Wayland, no device readable")
            << PermissionTexts::Session::Wayland << State::NotAsked << wayland
            << "No mouse device is readable yet: this user is not in the input group.";
        QTest::newRow("Wayland, a device readable")
            << PermissionTexts::Session::Wayland << State::Granted << wayland << "";
        QTest::newRow("X11 without XInput 2")
            << PermissionTexts::Session::X11 << State::NotAsked
            << QStringList {"Notice clicks between samples. Listen-only: it never changes or "
                            "blocks input."}
            << "This display has no XInput 2 extension; clicks are only seen in the frames. An "
               "X11 session on Xorg has it.";
        QTest::newRow("X11 with XInput 2")
            << PermissionTexts::Session::X11 << State::Granted
            << QStringList {"Notice clicks between samples. Listen-only: it never changes or "
                            "blocks input."}
            << "";
    }
    void inputMonitoringRow()
    {
        QFETCH(PermissionTexts::Session, session);
        QFETCH(State, state);
        QFETCH(QStringList, explanation);
        QFETCH(QString, note);
        // The row must come out the same whether or not the desktop has settings.
        for (const bool settings : {false, true}) {
            const PermissionTexts::Row row =
                PermissionTexts::row(Permission::InputMonitoring, state, settings, session);
            QCOMPARE(row.title, QString("Input Monitoring  (optional)"));
            // The row's explanation must equal the standalone explanation for the same session, so
            // both functions agree.
            QCOMPARE(row.explanation,
                     PermissionTexts::explanation(Permission::InputMonitoring, session));
            for (const QString &part : explanation)
                QVERIFY2(row.explanation.contains(part), qPrintable(row.explanation));
            QCOMPARE(row.note.value_or(QString()), note);
            // Nothing in this desktop's settings grants it.
            QCOMPARE(row.button, std::nullopt);
        }
    }

    void requestShowsWhyNothingOpened()
    {
        FakeApp app;
        app.states[Permission::Microphone] = State::NotAsked;
        app.requestMessage = "This desktop has no settings for the microphone.";
        const OnboardingActions actions = app.actions();
        PermissionsList list(actions);
        list.show();
        button(row(&list, Permission::Microphone), "ask")->click();
        // Exactly one request, for the microphone, follows one click.
        QCOMPARE(app.requested, {Permission(Permission::Microphone)});
        QLabel *message = row(&list, Permission::Microphone)->findChild<QLabel *>("message");
        QVERIFY(message->isVisible());
        // The reason request returned is shown in the row's message label word for word.
        QCOMPARE(message->text(), *app.requestMessage);
    }

    // Only Screen and Accessibility decide; the first row leaves the optional kinds NotAsked and
    // still allows continuing.
    void allowed_data()
    {
        QTest::addColumn<State>("screen");
        QTest::addColumn<State>("accessibility");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("required granted, optional missing")
            << State::Granted << State::Granted << true;
        QTest::newRow("no screen") << State::NotAsked << State::Granted << false;
        QTest::newRow("accessibility off") << State::Granted << State::NotAsked << false;
        QTest::newRow("denied") << State::Granted << State::Denied << false;
    }
    void allowed()
    {
        QFETCH(State, screen);
        QFETCH(State, accessibility);
        QFETCH(bool, allowed);
        FakeApp app;
        // Replacing the whole hash leaves every other kind NotAsked.
        app.states = {{Permission::Screen, screen}, {Permission::Accessibility, accessibility}};
        const OnboardingActions actions = app.actions();
        PermissionsStep step(actions);
        step.show();
        QCOMPARE(step.list()->allowed(), allowed);
        QPushButton *next = button(&step, "continue");
        QCOMPARE(next->isEnabled(), allowed);
        // Skip is enabled in every row and finishes onboarding even when required permissions are
        // missing.
        QVERIFY(button(&step, "skip")->isEnabled());
        button(&step, "skip")->click();
        QCOMPARE(app.finished, 1);
        // A disabled Continue ignores the click: when allowed the count goes 1, 2, then 3 after
        // Return; otherwise it stays at 1.
        next->click();
        QCOMPARE(app.finished, allowed ? 2 : 1);
        // Return is Continue.
        QVERIFY(QTest::qWaitForWindowActive(&step));
        QTest::keyClick(&step, Qt::Key_Return);
        QTRY_COMPARE(app.finished, allowed ? 3 : 1);
    }

    // Where the desktop takes no shortcut from applications, the step says how to bind one.
    void shortcutHint_data()
    {
        QTest::addColumn<bool>("hotKey");
        QTest::newRow("shortcut taken") << true;
        QTest::newRow("no shortcut from the desktop") << false;
    }
    void shortcutHint()
    {
        QFETCH(bool, hotKey);
        FakeApp app;
        app.hotKey = hotKey;
        const OnboardingActions actions = app.actions();
        PermissionsStep step(actions);
        step.show();
        QLabel *hint = step.findChild<QLabel *>("shortcutHint");
        // The hint label is only created when the desktop takes no shortcut, not merely hidden.
        QCOMPARE(hint != nullptr, !hotKey);
        if (hint) {
            QVERIFY(hint->isVisible());
            QVERIFY(hint->text().contains("velko --toggle-recording"));
        }
    }

    void grantedInTheSettingsShowsWithinASecond()
    {
        FakeApp app;
        app.states[Permission::Accessibility] = State::NotAsked;
        const OnboardingActions actions = app.actions();
        PermissionsStep step(actions);
        step.show();
        QPushButton *next = button(&step, "continue");
        QVERIFY(!next->isEnabled());
        // The state changes without a call to refresh, so only the step's own polling can pick it
        // up within the 1.5-second timeout.
        app.states[Permission::Accessibility] = State::Granted;
        QTRY_VERIFY_WITH_TIMEOUT(next->isEnabled(), 1500);
        QCOMPARE(row(step.list(), Permission::Accessibility)->findChild<QLabel *>("mark")->text(),
                 QString("✓"));
    }

    void textsFollowTheDesktopScheme()
    {
        FakeApp app;
        app.states[Permission::Accessibility] = State::NotAsked;
        const OnboardingActions actions = app.actions();
        // The view gets its own actions() copy; both copies read the same FakeApp fields.
        OnboardingView view(app.actions());
        PermissionsStep step(actions);
        view.show();
        step.show();
        QLabel *error = view.findChild<QLabel *>("error");
        QLabel *explanation =
            row(step.list(), Permission::Screen)->findChild<QLabel *>("explanation");
        // The case assumes the default application palette is light.
        const QPalette light = QApplication::palette();
        QVERIFY(!VelkoTokens::isDark(light));
        QPalette dark = light;
        // A dark window with light text; both labels must switch to the dark variants of their
        // VelkoTokens colours.
        dark.setColor(QPalette::Window, QColor(45, 45, 45));
        dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
        QApplication::setPalette(dark);
        QTRY_COMPARE(error->palette().color(QPalette::WindowText),
                     VelkoTokens::color(VelkoTokens::Color::warn, true));
        QTRY_COMPARE(explanation->palette().color(QPalette::WindowText),
                     VelkoTokens::color(VelkoTokens::Color::dim, true));
        // Restoring the light palette leaves later cases unaffected and shows the labels switch
        // back.
        QApplication::setPalette(light);
        QTRY_COMPARE(error->palette().color(QPalette::WindowText),
                     VelkoTokens::color(VelkoTokens::Color::warn, false));
    }

    // The restart row shows only when accessibility was off at launch and was turned on through
    // this row's ask button.
    void restart_data()
    {
        QTest::addColumn<State>("atLaunch");
        QTest::addColumn<bool>("turnedOnHere");
        QTest::addColumn<bool>("shown");
        QTest::newRow("turned on here, off at launch") << State::NotAsked << true << true;
        QTest::newRow("turned on elsewhere") << State::NotAsked << false << false;
        QTest::newRow("already on at launch") << State::Granted << false << false;
    }
    void restart()
    {
        QFETCH(State, atLaunch);
        QFETCH(bool, turnedOnHere);
        QFETCH(bool, shown);
        FakeApp app;
        app.atLaunch[Permission::Accessibility] = atLaunch;
        // The current state starts equal to the state at launch.
        app.states[Permission::Accessibility] = atLaunch;
        const OnboardingActions actions = app.actions();
        PermissionsList list(actions);
        list.show();
        if (turnedOnHere) {
            // Setting NotAsked and refreshing makes the ask button appear, so the click turns
            // accessibility on from this list.
            app.states[Permission::Accessibility] = State::NotAsked;
            list.refresh();
            button(row(&list, Permission::Accessibility), "ask")->click();
        }
        // Granting and refreshing afterwards is what the restart row reacts to.
        app.states[Permission::Accessibility] = State::Granted;
        list.refresh();
        QWidget *restartRow = list.findChild<QWidget *>("restart");
        QCOMPARE(restartRow->isVisible(), shown);
        if (!shown)
            return;
        button(restartRow, "restartButton")->click();
        // One click on the restart button calls relaunch exactly once.
        QCOMPARE(app.relaunched, 1);
    }
};

// Creates the application object the widgets and palette calls need and runs each private slot,
// each data-driven case once per row.
QTEST_MAIN(TestOnboardingView)
#include "tst_onboardingview.moc"
