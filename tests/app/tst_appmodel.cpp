/*
 * Checks how the application model connects the pipeline client, logind power events, desktop
 * notifications, the login item, page navigation and recording commands, each against a fake:
 * FakeLogind and FakeNotificationServer on the session bus, FakePipeline answering HTTP requests,
 * and FakePage and FakeWindows for the interface. Every test builds its own AppModel from
 * testOptions, which sends system-bus traffic to the session bus and shortens the wake delay and
 * page expiry so timed behaviour fits in the QTRY timeouts. init clears QSettings before every
 * test, so values such as onboarded or retentionDays never carry over. Results are read back
 * through the last log line, signal spies, the fake pipeline's request list and the stored
 * settings.
 */
#include "app/AppModel.h"
#include "app/LoginItem.h"
#include "app/PendingToggle.h"
#include "app/PowerWatch.h"
#include "app/RecordingControl.h"
#include "capture/HostControl.h"
#include "core/SessionStore.h"
#include "core/Settings.h"
#include "core/Supervisor.h"
#include "platform/linux/dbus/DBusNotifications.h"
#include "platform/linux/dbus/Logind.h"
#include "support/AppLogTail.h"
#include "support/FakeDesktop.h"
#include "support/FakePipeline.h"
#include "support/SettingsHome.h"
#include "ui/Windows.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace std::chrono_literals;
using Schedule = PipelineClient::Schedule;

namespace {

// The 300 ms wake delay is what systemEventsTickTheScheduler measures and the 200 ms page expiry
// is what pageNavigation waits out; an empty zoneFile leaves the model's own default in place.
AppModel::Options testOptions(const QString &zoneFile = {})
{
    AppModel::Options options;
    options.systemBus = QDBusConnection::sessionBus(); // where the fake logind lives
    options.wakeDelay = 300ms;
    options.pageExpiry = 200ms;
    if (!zoneFile.isEmpty())
        options.zoneFile = zoneFile;
    return options;
}

// Records each evaluated script instead of running it; setting loading holds scripts back, since
// the model checks isLoading before evaluating and keeps the page pending.
struct FakePage : PageView
{
    bool loading = false;
    QStringList scripts;
    bool isLoading() const override { return loading; }
    void evaluate(const QString &script) override { scripts << script; }
};

// Counts how often the model asks whether to keep running; the comma expression counts first and
// then always answers yes.
struct FakeWindows : Windows
{
    int asked = 0;
    void raise() override { }
    void closeAll() override { }
    bool askToKeepRunning(const QuitPolicy::Question &) override { return ++asked, true; }
};

// Builds a state message with the given number of running runs keyed r0, r1 and so on; runs(0)
// sends an empty runs object, which tells the model that every run has ended.
QJsonObject runs(int running)
{
    QJsonObject all;
    for (int i = 0; i < running; ++i)
        all.insert(QString("r%1").arg(i), QJsonObject {{"state", "running"}, {"name", "W"}});
    return QJsonObject {{"kind", "state"}, {"runs", all}};
}

// The reason of every scheduler tick the pipeline has received, in arrival order, read from each
// request's JSON body.
QStringList ticks(const FakePipeline &pipeline)
{
    QStringList reasons;
    for (const auto &request : pipeline.requests("/api/schedules/tick"))
        reasons << QJsonDocument::fromJson(request.body).object().value("reason").toString();
    return reasons;
}

} // namespace

class TestAppModel : public QObject
{
    Q_OBJECT

    SettingsHome m_home;

private slots:
    void init() { QSettings().clear(); }

    // One logind inhibitor covers any number of runs: dropping from 2 runs to 1 makes no second
    // Inhibit call, and only 0 runs releases it and runs the postponed install.
    void runsHoldOneInhibitorAndRunAPostponedUpdate()
    {
        FakeLogind logind;
        AppModel model(testOptions());
        model.wire();
        int installs = 0;
        // With no runs, waitForRuns returns false and quits at once without calling the install
        // callback; installs stays at 0 until busy's runs end below.
        QVERIFY(!model.waitForRuns([&] { ++installs; })); // nothing runs: at once
        QVERIFY(model.quitting());

        AppModel busy(testOptions());
        busy.wire();
        busy.client().apply(runs(2));
        QTRY_VERIFY(logind.inhibitorHeld());
        QVERIFY(busy.power().awake());
        QVERIFY(busy.waitForRuns([&] { ++installs; }));
        QCOMPARE(AppLogTail::lastLine(), "update: waits for 2 run(s) to end");
        busy.client().apply(runs(1));
        // Leaves time for a second Inhibit call or an early install to show before the counts are
        // checked.
        QTest::qWait(100);
        QCOMPARE(logind.inhibitCalls, 1);
        QVERIFY(logind.inhibitorHeld());
        QCOMPARE(installs, 0);
        QVERIFY(!busy.quitting());

        // Reaching 0 runs clears awake and runs the install right away, while logind sees the
        // inhibitor released only later, hence the QTRY.
        busy.client().apply(runs(0));
        QVERIFY(!busy.power().awake());
        QTRY_VERIFY(!logind.inhibitorHeld());
        QCOMPARE(installs, 1);
        QVERIFY(busy.quitting());
        // Later run counts, including a negative one, must not run the install a second time.
        busy.runsChanged(-1);
        busy.runsChanged(0);
        QCOMPARE(installs, 1);
    }

    // The login item is written only once some schedule is enabled, and loginItemChosen records
    // that it was.
    void firstScheduleOnRegistersTheLoginItemOnce()
    {
        AppModel model(testOptions());
        const Schedule off {"w1", "Daily", false, std::nullopt};
        const Schedule on {"w2", "Weekly", true, std::nullopt};
        model.schedulesChanged({off});
        QVERIFY(!QFile::exists(LoginItem::entryPath()));
        model.schedulesChanged({off, on});
        QVERIFY(QFile::exists(LoginItem::entryPath()));
        QVERIFY(QSettings().value("loginItemChosen").toBool());

        // The user removed it: it stays removed.
        QVERIFY(LoginItem::set(false));
        // loginItemChosen is already set, so an enabled schedule no longer brings the entry back.
        model.schedulesChanged({on});
        QVERIFY(!QFile::exists(LoginItem::entryPath()));
    }

    // Three system events each send one tick with its own reason (resume from sleep after the wake
    // delay, session unlock, a change of the time-zone link), and shutdown makes the model quit
    // without sending one.
    void systemEventsTickTheScheduler()
    {
        FakeLogind logind;
        FakePipeline pipeline;
        QTemporaryDir zones;
        const QString zoneFile = zones.filePath("localtime");
        // A symlink in a temporary dir lets the test change the time zone without touching the
        // system's.
        QVERIFY(QFile::link("/usr/share/zoneinfo/UTC", zoneFile));
        AppModel model(testOptions(zoneFile));
        model.client().connectToPipeline(pipeline.port(), "tok");
        model.power().watch();
        QTest::qWait(200); // the signal matches settle

        // The clock starts on resume: no tick by 150 ms, and when it arrives at least the 300 ms
        // wake delay from testOptions has passed.
        QElapsedTimer woke;
        logind.sendPrepareForSleep(true);
        logind.sendPrepareForSleep(false);
        woke.start();
        QTest::qWait(150);
        QVERIFY(ticks(pipeline).isEmpty());
        QTRY_COMPARE(ticks(pipeline), QStringList {"wake"});
        QVERIFY(woke.elapsed() >= 300);
        // Each tick carries the token given to connectToPipeline.
        QCOMPARE(pipeline.requests("/api/schedules/tick").first().headers.value("x-velko-token"),
                 "tok");

        logind.sendUnlock();
        QTRY_COMPARE(ticks(pipeline), (QStringList {"wake", "unlock"}));

        QVERIFY(QFile::link("/usr/share/zoneinfo/Asia/Tokyo", zoneFile + ".new"));
        // rename swaps the link in one step, so the watched path never goes missing; the model
        // must notice the file being replaced, not only written.
        QVERIFY(::rename(qPrintable(zoneFile + ".new"), qPrintable(zoneFile)) == 0);
        QTRY_COMPARE(ticks(pipeline), (QStringList {"wake", "unlock", "clock"}));

        QVERIFY(!model.quitting());
        logind.sendPrepareForShutdown(true);
        QTRY_VERIFY(model.quitting());
        // Gives a tick after shutdown time to arrive, so the count of three proves none was sent.
        QTest::qWait(100);
        QCOMPARE(ticks(pipeline).size(), 3);
    }

    // Review and help-needed outcomes become notifications; clicking either raises the main
    // window, and only the help-needed one also queues the run page.
    void outcomesBecomeNotificationsAndClicksOpenTheRun()
    {
        FakeNotificationServer server;
        AppModel model(testOptions());
        int opened = 0;
        model.mainWindowOpener = [&] {
            ++opened;
        };
        model.wire();
        model.client().apply(QJsonObject {{"phase", "processing"}});
        model.client().apply(QJsonDocument::fromJson(R"({"phase": "review", "understood": {},
            "bundles": [{"procedure": {"name": "Send invoices"}}]})")
                                 .object());
        QCOMPARE(model.client().outcome(), std::nullopt); // consumed
        QTRY_COMPARE(server.shown.size(), 1);
        QCOMPARE(server.shown[0].title, "Workflow ready to review");
        QCOMPARE(server.shown[0].body, "Send invoices");

        model.client().apply(QJsonDocument::fromJson(R"({"kind": "state", "runs": {"r":
            {"state": "done", "name": "Invoices", "reply": "Question: which one?"}}})")
                                 .object());
        QTRY_COMPARE(server.shown.size(), 2);
        QCOMPARE(server.shown[1].title, "Invoices needs your help");

        // The page is loading: the run page waits for it.
        FakePage page;
        // While the page is loading the target page stays pending and no script runs.
        page.loading = true;
        model.pages().setView(&page);
        server.click(server.shown[1].id);
        QTRY_COMPARE(opened, 1);
        QCOMPARE(model.pages().pending(), std::optional<AppModel::Page>({{"page", "run"}}));
        QVERIFY(page.scripts.isEmpty());
        page.loading = false;
        // Once loading ends, flush evaluates one script that sets window.__velkoOpen to the page
        // as JSON and dispatches the velko-open event, then clears pending.
        model.pages().flush();
        QCOMPARE(page.scripts,
                 QStringList {"window.__velkoOpen = {\"page\":\"run\"}; "
                              "window.dispatchEvent(new Event('velko-open'));"});
        QCOMPARE(model.pages().pending(), std::nullopt);

        // A click on the first one opens the window only.
        server.click(server.shown[0].id);
        QTRY_COMPARE(opened, 2);
        QCOMPARE(model.pages().pending(), std::nullopt);
    }

    // A page chosen before any view exists waits in pending until flush, a page queued by
    // reopenAfterReload expires after the 200 ms pageExpiry without being delivered, and webAction
    // with a view present evaluates at once.
    void pageNavigation()
    {
        AppModel model(testOptions());
        model.openWorkflow("w-7");
        QCOMPARE(model.pages().pending(),
                 std::optional<AppModel::Page>({{"page", "workflow"}, {"id", "w-7"}}));
        FakePage page;
        model.pages().setView(&page);
        model.pages().flush();
        QCOMPARE(page.scripts.size(), 1);
        // The page object is serialised with its keys sorted, so id comes before page in the
        // script.
        QVERIFY(
            page.scripts[0].startsWith(R"(window.__velkoOpen = {"id":"w-7","page":"workflow"};)"));

        model.pages().reopenAfterReload("keys");
        QCOMPARE(model.pages().pending(),
                 std::optional<AppModel::Page>({{"page", "settings"}, {"section", "keys"}}));
        QTRY_COMPARE(model.pages().pending(), std::nullopt); // expired
        QCOMPARE(page.scripts.size(), 1);

        // A view is already set, so the action runs immediately, with no flush needed, and with an
        // empty section.
        model.webAction("openSettings");
        QCOMPARE(page.scripts.size(), 2);
        QVERIFY(page.scripts[1].contains(R"({"page":"settings","section":""})"));
        model.webAction("dance");
        QCOMPARE(AppLogTail::lastLine(), "web: unknown action dance");
    }

    // Rows cover the two permission refusals made before any request, start or stop chosen by the
    // phase, an error taken from the pipeline's answer, and no answer at all; error is what
    // lastCommandError should then hold.
    void toggleRecording_data()
    {
        QTest::addColumn<bool>("screen");
        QTest::addColumn<bool>("accessibility");
        QTest::addColumn<QString>("phase");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QString>("sentTo");
        QTest::addColumn<QString>("error");

        const QString allow = "Allow %1 first — Settings → Permissions";
        // With both permissions missing only Screen Recording is named.
        QTest::newRow("both missing: screen named")
            << false << false << "idle" << 200 << QByteArray() << ""
            << allow.arg("Screen Recording");
        QTest::newRow("accessibility missing")
            << true << false << "idle" << 200 << QByteArray() << "" << allow.arg("Accessibility");
        QTest::newRow("start accepted")
            << true << true << "idle" << 200 << QByteArray("{}") << "/api/record/start"
            << "";
        // The error field of a refusing answer becomes the shown error.
        QTest::newRow("start refused")
            << true << true << "review" << 409 << QByteArray(R"({"error": "busy right now"})")
            << "/api/record/start"
            << "busy right now";
        // Stopping needs no permissions: in phase recording the toggle sends stop even with both
        // missing.
        QTest::newRow("stop without permissions")
            << false << false << "recording" << 200 << QByteArray("{}") << "/api/record/stop"
            << "";
        QTest::newRow("no answer")
            << true << true << "recording" << 0 << QByteArray() << "/api/record/stop"
            << "no answer from the pipeline";
    }

    void toggleRecording()
    {
        QFETCH(bool, screen);
        QFETCH(bool, accessibility);
        QFETCH(QString, phase);
        QFETCH(int, status);
        QFETCH(QByteArray, answer);
        QFETCH(QString, sentTo);
        QFETCH(QString, error);

        FakeNotificationServer server;
        FakePipeline pipeline;
        pipeline.setAnswer("/api/record/start", {status, answer});
        pipeline.setAnswer("/api/record/stop", {status, answer});
        AppModel model(testOptions());
        // Permission answers come from the row rather than the desktop, so the result does not
        // depend on the machine's grants.
        model.recording().permissionState = [&](Permission permission) {
            const bool granted = permission == Permission::Screen ? screen : accessibility;
            return granted ? Permission::State::Granted : Permission::State::NotAsked;
        };
        model.client().connectToPipeline(pipeline.port(), "tok");
        model.client().apply(QJsonObject {{"kind", "state"}, {"phase", phase}});
        QSignalSpy changed(&model.recording(), &RecordingControl::lastCommandErrorChanged);

        model.recording().toggle();
        // An empty sentTo means refused before sending: the error is set at once and the
        // permissions section of settings is queued.
        if (sentTo.isEmpty()) {
            QCOMPARE(model.recording().lastCommandError(), std::optional<QString>(error));
            QCOMPARE(
                model.pages().pending(),
                std::optional<AppModel::Page>({{"page", "settings"}, {"section", "permissions"}}));
            // Leaves time for a request that should never come.
            QTest::qWait(100);
            QVERIFY(pipeline.requests("/api/record/start").isEmpty());
            return;
        }
        QTRY_VERIFY(!pipeline.requests(sentTo.toUtf8()).isEmpty());
        // A success shows no error and no notification.
        if (error.isEmpty()) {
            QTest::qWait(100);
            QCOMPARE(model.recording().lastCommandError(), std::nullopt);
            QVERIFY(server.shown.isEmpty());
            return;
        }
        // A failure both sets lastCommandError and shows it as a notification under the
        // application's name.
        QTRY_COMPARE(model.recording().lastCommandError(), std::optional<QString>(error));
        QTRY_COMPARE(server.shown.size(), 1);
        QCOMPARE(server.shown[0].title, "Velko AI");
        QCOMPARE(server.shown[0].body, error);
    }

    // `velko --toggle-recording` started Velko AI, which cannot record yet: the toggle is
    // dropped, and the user told why rather than left waiting.
    void toggleBeforeLaunchIsDroppedWithItsReason_data()
    {
        QTest::addColumn<bool>("onboarded");
        QTest::addColumn<QString>("why");
        QTest::newRow("not set up") << false << "Velko AI is not set up yet.";
        QTest::newRow("pipeline never ready") << true << "The pipeline did not start in time.";
    }

    // The model is never launched, so even for an onboarded user the pipeline cannot be ready
    // within the 200 ms PendingToggle is given, and it gives up with the matching reason.
    void toggleBeforeLaunchIsDroppedWithItsReason()
    {
        QFETCH(bool, onboarded);
        QFETCH(QString, why);
        QSettings().setValue(Settings::onboarded, onboarded);
        FakeNotificationServer server;
        FakePipeline pipeline;
        AppModel model(testOptions());
        auto *pending = new PendingToggle(model, 200ms);
        QSignalSpy finished(pending, &PendingToggle::finished);
        QTRY_COMPARE(finished.size(), 1);
        QCOMPARE(finished[0][0].toString(), why);
        QTRY_COMPARE(server.shown.size(), 1);
        QCOMPARE(server.shown[0].body, "No recording started: " + why);
        QVERIFY(pipeline.requests("/api/record/start").isEmpty());
    }

    // A status 500 whose body has no error field shows as "status 500", and the next successful
    // command clears it.
    void successClearsAnEarlierError()
    {
        FakePipeline pipeline;
        pipeline.setAnswer("/api/record/start", {500, "{}"});
        AppModel model(testOptions());
        model.recording().permissionState = [](Permission) {
            return Permission::State::Granted;
        };
        model.client().connectToPipeline(pipeline.port(), "tok");
        model.recording().toggle();
        QTRY_COMPARE(model.recording().lastCommandError(), std::optional<QString>("status 500"));
        pipeline.setAnswer("/api/record/start", {200, "{}"});
        model.recording().toggle();
        QTRY_COMPARE(model.recording().lastCommandError(), std::nullopt);
    }

    void quitAsksOnlyWhileThePipelineRunsForAnOnboardedUser()
    {
        AppModel model(testOptions());
        auto windows = std::make_unique<FakeWindows>();
        // Pointer kept before ownership moves into the model, so the ask count can still be read.
        const FakeWindows *seen = windows.get();
        model.setWindows(std::move(windows));
        model.client().apply(runs(2));
        // Runs exist, but with the user not onboarded and no pipeline connected the model says no
        // without asking the windows.
        QVERIFY(!model.shouldKeepRunning()); // not onboarded, no pipeline
        QCOMPARE(seen->asked, 0);
    }

    void launchWaitsForOnboarding()
    {
        // launch is called twice; before onboarding it sets up the host and capture environment
        // but leaves the supervisor Stopped.
        AppModel model(testOptions());
        model.launch();
        model.launch();
        QVERIFY(model.launched());
        QVERIFY(model.host());
        QCOMPARE(model.hostError(), std::nullopt);
        QCOMPARE(model.supervisor().extraEnv().value("VELKO_CAPTURE"), "native");
        QTest::qWait(200);
        QCOMPARE(model.supervisor().phase().kind, SupervisorPhase::Stopped);

        model.finishOnboarding();
        QVERIFY(model.onboarded());
        QVERIFY(QSettings().value("onboarded").toBool());
        // The long timeout covers the supervisor bringing its process up after onboarding.
        QTRY_COMPARE_WITH_TIMEOUT(model.supervisor().phase().kind, SupervisorPhase::Running, 20000);
        QTRY_VERIFY(model.client().connected());
        QVERIFY(AppLogTail::lastLine().startsWith("notifications: authorization "));

        const QString socket = model.host()->path();
        QVERIFY(QFile::exists(socket));
        // shutDown returns an empty result here, stops the supervisor before returning and removes
        // the host socket.
        QVERIFY(model.shutDown().isEmpty());
        QCOMPARE(model.supervisor().phase().kind, SupervisorPhase::Stopped);
        QVERIFY(!QFile::exists(socket));
        QTRY_VERIFY(!model.client().connected());
    }

    // "retentionDays" of 0 or less keeps every recording; what is not a whole number means 30.
    void launchPrunesByTheRetentionSetting_data()
    {
        QTest::addColumn<QVariant>("setting");
        QTest::addColumn<QStringList>("left");
        QTest::newRow("absent: 30 days") << QVariant() << QStringList {"recent"};
        QTest::newRow("not a number: 30 days") << QVariant("soon") << QStringList {"recent"};
        QTest::newRow("10 days") << QVariant(10) << QStringList();
        QTest::newRow("zero: kept forever") << QVariant(0) << QStringList {"recent", "old"};
        QTest::newRow("negative: kept forever") << QVariant(-1) << QStringList {"recent", "old"};
    }

    // The two logs are 12 and 40 days old: the default of 30 days keeps only recent, 10 days
    // removes both, and 0 or less keeps both.
    void launchPrunesByTheRetentionSetting()
    {
        QFETCH(QVariant, setting);
        QFETCH(QStringList, left);
        QTemporaryDir data;
        qputenv("VELKO_DATA_DIR", data.path().toUtf8());
        const QDateTime now = QDateTime::currentDateTime();
        for (const auto &[id, days] : {std::pair("recent", 12), std::pair("old", 40)}) {
            QFile log(data.filePath(QStringLiteral("capture/sessions/%1.jsonl").arg(id)));
            QVERIFY(QDir().mkpath(QFileInfo(log).path()));
            QVERIFY(log.open(QIODevice::WriteOnly));
            // The files stay empty; only their modification time dates them.
            QVERIFY(log.setFileTime(now.addDays(-days), QFileDevice::FileModificationTime));
        }
        if (setting.isValid())
            QSettings().setValue("retentionDays", setting);
        AppModel model(testOptions());
        model.launch(); // not onboarded: no pipeline, but the recordings are pruned
        QStringList found;
        for (const SessionStore::Session &session : SessionStore(data.path()).list())
            found << session.id;
        // Unset before the comparison so a failing row does not leave it set for later tests.
        qunsetenv("VELKO_DATA_DIR");
        QCOMPARE(found, left);
    }

    // Only the one other recognised value, spelled exactly in lowercase, changes the backend;
    // another case or any other string falls back to native.
    void captureBackendSetting_data()
    {
        QTest::addColumn<QVariant>("setting");
        QTest::addColumn<QString>("backend");
        QTest::newRow("absent") << QVariant() << "native";
        QTest::newRow("screenpipe") << QVariant("screenpipe") << "screenpipe";
        QTest::newRow("other case") << QVariant("ScreenPipe") << "native";
        QTest::newRow("other") << QVariant("x") << "native";
    }

    void captureBackendSetting()
    {
        QFETCH(QVariant, setting);
        QFETCH(QString, backend);
        if (setting.isValid())
            QSettings().setValue("captureBackend", setting);
        QCOMPARE(Settings::recorder(), backend);
    }
};

QTEST_MAIN(TestAppModel)
#include "tst_appmodel.moc"
