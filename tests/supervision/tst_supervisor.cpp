/*
 * Drives Supervisor against a fake Python pipeline to check several behaviours: launching and port
 * confirmation, restarts with growing delays and giving up, stopping a process tree, and ending
 * pipelines left from earlier runs. It also covers the built-in model server and the environment
 * handed to the pipeline. Each test builds a Harness, which owns a Sandbox made from the fake
 * pipeline, a MemoryStore, and a Supervisor with shortened limits. The fake is steered by
 * FAKE_MODE and writes one time-stamped line per event to FAKE_LOG, which the harness reads back.
 * Tests start the supervisor, wait with QTRY_* for a phase, then compare phase, pid, last output
 * lines and logged events.
 */
#include "core/Paths.h"
#include "core/ProcessTree.h"
#include "core/Supervisor.h"
#include "core/VelkoServer.h"
#include "support/Sandbox.h"
#include "support/TestPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <unistd.h>

using namespace std::chrono_literals;
using Vars = QMap<QString, QString>;

namespace {

// Path to the fake pipeline script in the source tree; each harness sandbox is built from it.
const QString fakePipeline =
    TestPaths::source(QStringLiteral("tests/supervision/fixtures/fake_pipeline.py"));

// Shortens the first restart delay, the stop grace and the login-path timeout so restarts and
// stops finish well inside the QTRY timeouts; other limits keep their defaults.
Supervisor::Limits fastLimits()
{
    Supervisor::Limits limits;
    limits.firstRestartDelay = 200ms;
    limits.stopGrace = 2s;
    limits.loginPathTimeout = 2s;
    return limits;
}

// One supervisor over the fake pipeline in its own sandbox; FAKE_LOG records what it saw.
struct Harness
{
    // Both variables go in through setExtraEnv, which the environment test shows ends up in the
    // pipeline's environment.
    explicit Harness(const QString &mode, const Supervisor::Limits &limits = fastLimits())
        : sandbox(fakePipeline)
    {
        supervisor.setLimits(limits);
        supervisor.setExtraEnv("FAKE_MODE", mode);
        supervisor.setExtraEnv("FAKE_LOG", sandbox.path("fake.log"));
    }
    // Stopping in the destructor body ends the pipeline while the sandbox still exists, because
    // members are destroyed only after it, in reverse order.
    ~Harness() { supervisor.stop(); }

    // Lines of FAKE_LOG without their time stamps.
    QStringList events() const
    {
        QStringList lines;
        for (const QString &line : timedEvents())
            lines << line.section(' ', 1);
        return lines;
    }
    QStringList timedEvents() const
    {
        QFile file(sandbox.path("fake.log"));
        // Before the fake has written anything there is no log, which reads as no events.
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    // Counts events starting with prefix; the bool from startsWith adds 0 or 1.
    int count(const QString &prefix) const
    {
        int n = 0;
        for (const QString &event : events())
            n += event.startsWith(prefix);
        return n;
    }

    // Members are built in this order, so the store and sandbox exist before the supervisor and
    // are destroyed after it.
    MemoryStore store;
    Sandbox sandbox;
    Supervisor supervisor;
};

Supervisor::Phase::Kind kindOf(const Supervisor &supervisor)
{
    return supervisor.phase().kind;
}

} // namespace

class TestSupervisor : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Velko AI Tests"));
        QCoreApplication::setApplicationName(QStringLiteral("tst_supervisor"));
        // Clears settings left by an earlier run, so serverMode starts unset.
        QSettings().clear();
    }

    void announcedPort_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("one write") << "serve";
        QTest::newRow("line split over two writes") << "split";
    }

    // The port in the announcement, not the one passed in PORT, is confirmed and published; a
    // line written in two pieces is read as one line.
    void announcedPort()
    {
        QFETCH(QString, mode);
        Harness h(mode);
        // The spy is attached before start, so both transitions, Starting and Running, are
        // counted.
        QSignalSpy phases(&h.supervisor, &Supervisor::phaseChanged);
        h.supervisor.start();
        // start() switches to Starting at once, before the process announces anything.
        QCOMPARE(kindOf(h.supervisor), Supervisor::Phase::Starting);
        QTRY_COMPARE_WITH_TIMEOUT(kindOf(h.supervisor), Supervisor::Phase::Running, 10000);

        // lastLines holds the announcement as a single line even in split mode, where it arrived
        // in two writes.
        const QStringList lines = h.supervisor.lastLines();
        QCOMPARE(lines.size(), 1);
        const auto announced = Supervisor::parsePort(lines.first());
        QVERIFY(announced);
        QCOMPARE(h.supervisor.phase().port, *announced);
        // The fake's first event is its start line, whose third field is the PORT it was given.
        // That port must differ from the announced one, so the test can tell which one was
        // published.
        const QString passed = h.events().first().section(' ', 2, 2);
        QVERIFY(passed.toInt() > 0);
        QVERIFY(passed.toInt() != *announced);
        QCOMPARE(lines.first(),
                 QStringLiteral("listening on http://127.0.0.1:%1%2")
                     .arg(*announced)
                     .arg(mode == "split" ? "/ now" : ""));
        QCOMPARE(phases.size(), 2); // starting, running
        // At least one status request shows the announced port was queried over HTTP.
        QVERIFY(h.count("GET /api/status") >= 1);
    }

    void startWhileRunningChangesNothing()
    {
        Harness h("serve");
        h.supervisor.start();
        h.supervisor.start(); // a launch under way counts like a running pipeline
        QTRY_COMPARE_WITH_TIMEOUT(kindOf(h.supervisor), Supervisor::Phase::Running, 10000);
        QSignalSpy phases(&h.supervisor, &Supervisor::phaseChanged);
        const pid_t pid = h.supervisor.pid();
        // A third start once running emits no phase change and keeps the same pid; the wait gives
        // any stray launch time to show up in the log.
        h.supervisor.start();
        QCOMPARE(phases.size(), 0);
        QCOMPARE(h.supervisor.pid(), pid);
        QTest::qWait(300);
        QCOMPARE(h.count("start"), 1);
    }

    // Three unplanned exits are relaunched after 1, 2 and 4 steps of the first delay; the fourth
    // within the window gives up with the last output lines.
    void restartsThenCrashed()
    {
        Harness h("exit");
        h.supervisor.start();
        QTRY_COMPARE_WITH_TIMEOUT(kindOf(h.supervisor), Supervisor::Phase::Crashed, 15000);
        // Four starts: the first launch plus three relaunches; the fourth exit gives up.
        QCOMPARE(h.count("start"), 4);

        const QString reason = h.supervisor.phase().reason;
        QVERIFY2(reason.startsWith("the pipeline stopped 4 times in two minutes (status 3).\n"),
                 qPrintable(reason));
        // Everything after the first line of the reason is the pipeline's output, four lines here.
        QCOMPARE(reason.section('\n', 1).split('\n').size(), 4); // all the output there was
        QVERIFY(reason.endsWith("fake pipeline: giving up"));

        // Each relaunch follows the exit before it by its delay (a coarse timer may fire up to 5 %
        // early); a start is stamped with the moment its process was created, to a clock tick.
        QList<double> exits, starts;
        for (const QString &line : h.timedEvents()) {
            // Each log line is 'time event ...'; exit lines go to exits and every other line to
            // starts.
            const double at = line.section(' ', 0, 0).toDouble();
            (line.section(' ', 1, 1) == "exit" ? exits : starts) << at;
        }
        QCOMPARE(starts.size(), 4);
        QCOMPARE(exits.size(), 4);
        for (int i = 1; i < 4; ++i) {
            const double delay = starts[i] - exits[i - 1];
            // The delay doubles each time: relaunch 1 after 0.2 s, 2 after 0.4 s, 3 after 0.8 s.
            // The bounds allow 5 % early firing plus 20 ms for the stamp, and up to 0.6 s late, so
            // relaunch 3 must fall between 0.74 s and 1.4 s.
            const double expected = 0.2 * (1 << (i - 1));
            QVERIFY2(delay >= expected * 0.95 - 0.02 && delay < expected + 0.6,
                     qPrintable(QString("relaunch %1 after %2 s").arg(i).arg(delay)));
        }
        QTest::qWait(500);
        QCOMPARE(h.count("start"), 4); // nothing more is scheduled

        QFile log(Paths::logsDir() + "/server.log");
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(log.readAll());
        // The log must end with the last run's block: a header with a UTC time and the port, the
        // output, and the exit status line; $ anchors it to the end of the file.
        static const QRegularExpression header(
            "\n--- \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \\+0000 starting pipeline on port "
            "\\d+\n"
            "fake pipeline: giving up\n--- exited with status 3\n$");
        QVERIFY2(header.match(text).hasMatch(), qPrintable(text.right(200)));
    }

    void failedRelaunchCrashes()
    {
        Harness h("exit");
        h.supervisor.start();
        // Waits for the first launch, so that only the relaunch sees the missing interpreter.
        QTRY_COMPARE_WITH_TIMEOUT(h.count("start"), 1, 10000);
        // Pointing VELKO_PYTHON_HOME at a path that does not exist makes the next launch fail,
        // which ends in Crashed rather than another retry.
        qputenv("VELKO_PYTHON_HOME", QFile::encodeName(h.sandbox.path("no-python")));
        QTRY_COMPARE_WITH_TIMEOUT(kindOf(h.supervisor), Supervisor::Phase::Crashed, 10000);
        QCOMPARE(h.supervisor.phase().reason,
                 QStringLiteral("could not restart the pipeline: No such file or directory"));
    }

    void builtinMode_data()
    {
        // An empty server value installs no app.py, so the built-in server cannot start.
        QTest::addColumn<QString>("server"); // app.py to install, empty for none
        QTest::addColumn<QString>("serverError");
        QTest::newRow("server answers")
            << TestPaths::source(QStringLiteral("resources/server/app.py")) << QString();
        QTest::newRow("server missing: the pipeline runs all the same")
            << ""
            << "the built-in server is missing from this build";
    }

    // In built-in mode the model server starts first and the pipeline is pointed at it.
    void builtinMode()
    {
        QFETCH(QString, server);
        QFETCH(QString, serverError);
        Harness h("serve");
        if (!server.isEmpty())
            QVERIFY(QFile::copy(server, h.sandbox.path("repo/server/app.py")));
        // Set before start and cleared once Running, so later tests begin with serverMode unset.
        QSettings().setValue("serverMode", "builtin");
        QSignalSpy errors(&h.supervisor, &Supervisor::serverErrorChanged);
        h.supervisor.start();
        QTRY_COMPARE_WITH_TIMEOUT(kindOf(h.supervisor), Supervisor::Phase::Running, 15000);
        QSettings().clear();
        QCOMPARE(h.supervisor.serverError().value_or(QString()), serverError);
        QCOMPARE(errors.size(), serverError.isNull() ? 0 : 1);
        // The fourth field onward of the fake's start line is the server address it received, or -
        // when it got none.
        const QString seen = h.events().first().section(' ', 3);
        if (serverError.isNull()) {
            const pid_t serverPid = h.supervisor.server().pid();
            QCOMPARE(seen,
                     QStringLiteral("http://127.0.0.1:%1").arg(*h.supervisor.server().port()));
            // An empty list means nothing survived the stop, and the built-in server's process
            // ends with the pipeline.
            QCOMPARE(h.supervisor.stop(), QList<pid_t>());
            QVERIFY(!ProcessTree::isAlive(serverPid));
        } else {
            QCOMPARE(seen, QStringLiteral("-"));
        }
    }

    // A stop while the built-in server is still starting leaves nothing to launch afterwards.
    void stopWhileTheServerStarts()
    {
        Supervisor::Limits limits = fastLimits();
        // With a 1 s server timeout, the 1.5 s wait below is long enough for any launch that the
        // timeout could trigger to show up in the log.
        limits.serverTimeout = 1s;
        Harness h("serve", limits);
        QVERIFY(QFile::copy(
            TestPaths::source(QStringLiteral("tests/supervision/fixtures/fake_model_server.py")),
            h.sandbox.path("repo/server/app.py")));
        // The deaf fake server never answers, so the supervisor is still waiting on it when stop()
        // comes.
        qputenv("FAKE_SERVER", "deaf");
        QSettings().setValue("serverMode", "builtin");
        h.supervisor.start();
        // Stops only once the server process exists, so the stop lands while the server is
        // starting.
        QTRY_VERIFY(h.supervisor.server().pid() > 0);
        h.supervisor.stop();
        QSettings().clear();
        qunsetenv("FAKE_SERVER");
        QCOMPARE(kindOf(h.supervisor), Supervisor::Phase::Stopped);
        QTest::qWait(1500);
        QCOMPARE(kindOf(h.supervisor), Supervisor::Phase::Stopped);
        // No pipeline was ever started, and the server's pid is cleared.
        QCOMPARE(h.count("start"), 0);
        QCOMPARE(h.supervisor.server().pid(), 0);
    }

    void exitsOutsideTheWindowCountAsFirst()
    {
        Supervisor::Limits limits = fastLimits();
        limits.firstRestartDelay = 50ms;
        limits.restartWindow = 1ms; // every exit is the only recent one
        Harness h("exit", limits);
        h.supervisor.start();
        // Six starts is more than the four exits that end in Crashed, yet with a 1 ms window each
        // exit counts as the first, so the phase returns to Starting.
        QTRY_VERIFY_WITH_TIMEOUT(h.count("start") >= 6, 15000);
        QCOMPARE(kindOf(h.supervisor), Supervisor::Phase::Starting);
    }

    void stopWhileStarting()
    {
        Harness h("silent");
        h.supervisor.start();
        // The silent fake never announces a port, so the supervisor stays in Starting.
        QTRY_VERIFY_WITH_TIMEOUT(h.count("start") == 1, 10000);
        const pid_t pid = h.supervisor.pid();
        QVERIFY(pid > 0);
        QCOMPARE(kindOf(h.supervisor), Supervisor::Phase::Starting);
        QCOMPARE(h.supervisor.stop(), QList<pid_t>());
        QCOMPARE(kindOf(h.supervisor), Supervisor::Phase::Stopped);
        QVERIFY(!ProcessTree::isAlive(pid));
        // No stop requests are sent to a pipeline that never reached Running.
        QCOMPARE(h.count("POST"), 0);
    }

    void stopEndsTheTreeAfterStopRequests()
    {
        Harness h("children");
        h.supervisor.start();
        QTRY_COMPARE_WITH_TIMEOUT(kindOf(h.supervisor), Supervisor::Phase::Running, 10000);
        QList<pid_t> tree;
        for (const QString &event : h.events()) {
            // The children mode logs each process it spawns as 'child <pid>'.
            if (event.startsWith("child "))
                tree << event.section(' ', 1).toInt();
        }
        QCOMPARE(tree.size(), 2);
        // The pipeline itself is added, so all three processes of the tree are checked after the
        // stop.
        tree << h.supervisor.pid();

        QCOMPARE(h.supervisor.stop(), QList<pid_t>());
        QCOMPARE(kindOf(h.supervisor), Supervisor::Phase::Stopped);
        for (const pid_t pid : tree)
            QVERIFY2(!ProcessTree::isAlive(pid), qPrintable(QString::number(pid)));
        const QStringList posts = h.events().filter("POST");
        // Before the tree is ended, the stop asks the pipeline over HTTP to stop its run and then
        // its recording, in that order.
        QCOMPARE(posts, QStringList({"POST /api/run/stop", "POST /api/record/stop"}));
    }

    // A pipeline that outlives SIGKILL (a process the kernel holds) must not hang quitting.
    void stopGivesUpOnATreeThatOutlivesKill()
    {
        Harness h("serve");
        h.supervisor.start();
        QTRY_COMPARE_WITH_TIMEOUT(kindOf(h.supervisor), Supervisor::Phase::Running, 10000);
        const pid_t pid = h.supervisor.pid();
        // The replacement terminator ends nothing and reports the root as still alive.
        h.supervisor.setTerminator(
            [](pid_t root, std::chrono::milliseconds) { return QList<pid_t> {root}; });
        QElapsedTimer clock;
        clock.start();
        // stop() hands back what survived instead of waiting for it, and must return within 4 s.
        QCOMPARE(h.supervisor.stop(), QList<pid_t>({pid}));
        QVERIFY2(clock.elapsed() < 4000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(kindOf(h.supervisor), Supervisor::Phase::Stopped);
        // The pid is cleared although the process may still be alive.
        QCOMPARE(h.supervisor.pid(), 0);
        // Given up, not waited for: whatever holds it, it is ended once it can be.
        QTRY_VERIFY(!ProcessTree::isAlive(pid));
        QTest::qWait(200); // its late exit changes nothing
        QCOMPARE(kindOf(h.supervisor), Supervisor::Phase::Stopped);
    }

    // A leftover that ignores SIGTERM takes the whole grace to end: the tray stays responsive.
    void reapingLeavesTheMainThreadFree()
    {
        Harness h("serve");
        // A detached process running the fake in stubborn mode, with this process as
        // VELKO_PARENT_PID, is a pipeline left from an earlier run. It ignores SIGTERM, so ending
        // it takes the full stop grace.
        QProcess leftover;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("FAKE_MODE", "stubborn");
        env.insert("FAKE_LOG", h.sandbox.path("fake.log"));
        env.insert("VELKO_PARENT_PID", QString::number(::getpid()));
        env.insert("PYTHONHOME", h.sandbox.path("python"));
        leftover.setProcessEnvironment(env);
        leftover.setProgram(h.sandbox.path("python/bin/python3"));
        leftover.setArguments({h.sandbox.path("repo/core/webapp/server.py")});
        qint64 pid = 0;
        QVERIFY(leftover.startDetached(&pid));
        // Waits until the process runs server.py and has logged that it ignores SIGTERM, before
        // any timing starts.
        QTRY_VERIFY(ProcessTree::command(pid).value_or("").contains("server.py"));
        QTRY_VERIFY(h.events().contains("ignoring SIGTERM"));

        QElapsedTimer sinceTick;
        qint64 longestGap = 0;
        QTimer ticker;
        // A 20 ms ticker records the longest gap between ticks; a main thread blocked through the
        // 2 s grace would push the gap above 1000 ms.
        QObject::connect(&ticker, &QTimer::timeout,
                         [&] { longestGap = qMax(longestGap, sinceTick.restart()); });
        ticker.start(20);
        sinceTick.start();
        h.supervisor.start();
        QTRY_COMPARE_WITH_TIMEOUT(kindOf(h.supervisor), Supervisor::Phase::Running, 15000);
        // By the time the phase is Running the leftover has been ended.
        QVERIFY(!ProcessTree::isAlive(pid));
        QVERIFY2(longestGap < 1000, qPrintable(QString::number(longestGap)));
    }

    void exitDuringStopSchedulesNothing()
    {
        Harness h("exit-on-stop");
        h.supervisor.start();
        QTRY_COMPARE_WITH_TIMEOUT(kindOf(h.supervisor), Supervisor::Phase::Running, 10000);
        QSignalSpy phases(&h.supervisor, &Supervisor::phaseChanged);
        h.supervisor.stop();
        QCOMPARE(kindOf(h.supervisor), Supervisor::Phase::Stopped);
        QTest::qWait(600); // longer than the first restart delay
        QCOMPARE(kindOf(h.supervisor), Supervisor::Phase::Stopped);
        // The only phase change is the move to Stopped; the fake's exit on stop triggers no
        // relaunch.
        QCOMPARE(phases.size(), 1);
        QCOMPARE(h.count("start"), 1);
    }

    void keepsTheLast40Lines()
    {
        Harness h("lines");
        QSignalSpy changes(&h.supervisor, &Supervisor::lastLinesChanged);
        h.supervisor.start();
        // Waits until the buffer holds maxLastLines entries.
        QTRY_COMPARE_WITH_TIMEOUT(h.supervisor.lastLines().size(), Supervisor::maxLastLines, 10000);
        QStringList expected;
        // The kept lines run from 6 to 45, so the oldest lines are dropped first.
        for (int n = 6; n <= 45; ++n)
            expected << QStringLiteral("line %1").arg(n);
        QCOMPARE(h.supervisor.lastLines(), expected);
        QVERIFY(changes.size() >= 1);
    }

    void unansweredAnnouncementCrashes()
    {
        Supervisor::Limits limits = fastLimits();
        // Three confirmation attempts 20 ms apart fail quickly against the deaf fake, which
        // announces port 9 and never answers.
        limits.confirmAttempts = 3;
        limits.confirmInterval = 20ms;
        Harness h("deaf", limits);
        h.supervisor.start();
        QTRY_COMPARE_WITH_TIMEOUT(kindOf(h.supervisor), Supervisor::Phase::Crashed, 10000);
        QCOMPARE(h.supervisor.phase().reason,
                 QStringLiteral("the pipeline started but did not answer on port 9"));
        QVERIFY(h.supervisor.pid() > 0); // the process is left running
        h.supervisor.start(); // and start does nothing while it exists
        QCOMPARE(kindOf(h.supervisor), Supervisor::Phase::Crashed);
    }

    void launchFailure_data()
    {
        // Path to delete from the sandbox before starting; it may be a directory or a file.
        QTest::addColumn<QString>("missing"); // in the sandbox
        QTest::addColumn<QString>("reason");
        QTest::newRow("no interpreter")
            << "python"
            << "could not start the pipeline: No such file or directory";
        QTest::newRow("no launcher")
            << "repo/core/webapp/launch_pipeline.py"
            << "could not start the pipeline: the pipeline's launcher is missing from this build";
    }

    void launchFailure()
    {
        QFETCH(QString, missing);
        QFETCH(QString, reason);
        Harness h("serve");
        const QString path = h.sandbox.path(missing);
        // Removes the interpreter directory or the launcher file, whichever the row names.
        QVERIFY(QFileInfo(path).isDir() ? QDir(path).removeRecursively() : QFile::remove(path));
        h.supervisor.start();
        QTRY_COMPARE_WITH_TIMEOUT(kindOf(h.supervisor), Supervisor::Phase::Crashed, 5000);
        QCOMPARE(h.supervisor.phase().reason, reason);
        // No process was created, so pid stays 0.
        QCOMPARE(h.supervisor.pid(), 0);
    }

    void leftovers_data()
    {
        QTest::addColumn<bool>("embedded"); // our interpreter, else another one
        QTest::addColumn<bool>("adopted"); // its parent died, else it is our own child
        QTest::addColumn<bool>("reaped");
        // Only a leftover that lost its parent and runs the sandbox's own interpreter is ended.
        // One with another interpreter, or one whose parent is still alive, is left alone.
        QTest::newRow("left behind, our interpreter") << true << true << true;
        QTest::newRow("left behind, another interpreter") << false << true << false;
        QTest::newRow("our own running pipeline") << true << false << false;
    }

    void leftovers()
    {
        QFETCH(bool, embedded);
        QFETCH(bool, adopted);
        QFETCH(bool, reaped);
        Harness h("silent");
        const QString python =
            embedded ? h.sandbox.path("python/bin/python3") : QStringLiteral("/usr/bin/python3");
        QProcess leftover;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("FAKE_MODE", "silent");
        env.insert("VELKO_PARENT_PID", QString::number(::getpid()));
        env.insert("PYTHONHOME", h.sandbox.path("python"));
        leftover.setProcessEnvironment(env);
        leftover.setProgram(python);
        leftover.setArguments({h.sandbox.path("repo/core/webapp/server.py")});
        qint64 pid = 0;
        if (adopted) {
            QVERIFY(leftover.startDetached(&pid)); // its parent is gone at once
        } else {
            leftover.start();
            QVERIFY(leftover.waitForStarted());
            pid = leftover.processId();
        }
        // Waits until the process shows server.py on its command line before the supervisor
        // starts.
        QTRY_VERIFY(ProcessTree::command(pid).value_or("").contains("server.py"));

        h.supervisor.start();
        QTRY_COMPARE_WITH_TIMEOUT(h.count("start"), 1, 10000); // the new pipeline runs
        const QString report = QStringLiteral(
            "stopped 1 pipeline(s) left by an earlier Velko AI that did not quit cleanly");
        // The report line appears among the last lines only when a leftover was stopped.
        QCOMPARE(h.supervisor.lastLines().contains(report), reaped);
        QCOMPARE(ProcessTree::isAlive(pid), !reaped);
        // Ends the leftover in every case, so no process outlives the test; an attached child is
        // also waited for.
        ProcessTree::terminate(pid, 1s);
        if (!adopted)
            leftover.waitForFinished();
    }

    void environment_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<Vars>("inherited");
        QTest::addColumn<Vars>("keychain");
        QTest::addColumn<Vars>("extra");
        QTest::addColumn<Vars>("expected"); // empty value: absent
        const Vars keys {
            {"ANTHROPIC_API_KEY", "a"}, {"OPENAI_API_KEY", "o"}, {"MODEL_API_KEY", "m"}};
        // Provider keys from the inherited environment, the keychain and even the extra entries
        // are all kept out.
        QTest::newRow("no provider key ever reaches the pipeline")
            << "remote" << keys << keys << Vars {{"OPENAI_API_KEY", "x"}}
            << Vars {{"ANTHROPIC_API_KEY", ""}, {"OPENAI_API_KEY", ""}, {"MODEL_API_KEY", ""}};
        // VELKO_DEV and VELKO_API_TOKENS are removed whether inherited or passed as extras, while
        // an unrelated variable like KEEP passes through.
        QTest::newRow("development and token variables removed")
            << "remote" << Vars {{"VELKO_DEV", "1"}, {"VELKO_API_TOKENS", "t"}, {"KEEP", "k"}}
            << Vars {} << Vars {{"VELKO_API_TOKENS", "t"}}
            << Vars {{"VELKO_DEV", ""}, {"VELKO_API_TOKENS", ""}, {"KEEP", "k"}};
        QTest::newRow("remote: account service and device key")
            << "remote" << Vars {} << Vars {{"VELKO_TOKEN", "device"}} << Vars {}
            << Vars {{"VELKO_SERVER_URL", "https://account.velko.ai"}, {"VELKO_TOKEN", "device"}};
        // In built-in mode with no server, no address is added, so an inherited VELKO_SERVER_URL
        // stays as it was, and the device key is not passed.
        QTest::newRow("built-in without a server: no address")
            << "builtin" << Vars {{"VELKO_SERVER_URL", "inherited"}}
            << Vars {{"VELKO_TOKEN", "device"}} << Vars {}
            << Vars {{"VELKO_SERVER_URL", "inherited"}, {"VELKO_TOKEN", ""}};
        // Extra entries override what the supervisor would set, including VELKO_SERVER_URL and
        // PORT.
        QTest::newRow("the owner's entries win")
            << "remote" << Vars {} << Vars {}
            << Vars {{"VELKO_CAPTURE", "native"}, {"VELKO_SERVER_URL", "x"}, {"PORT", "1"}}
            << Vars {{"VELKO_CAPTURE", "native"}, {"VELKO_SERVER_URL", "x"}, {"PORT", "1"}};
    }

    void environment()
    {
        QFETCH(QString, mode);
        QFETCH(Vars, inherited);
        QFETCH(Vars, keychain);
        QFETCH(Vars, extra);
        QFETCH(Vars, expected);
        Harness h("serve");
        h.store.items = keychain;
        QSettings().setValue("serverMode", mode);
        // Inherited variables are set in this process's environment before environment() is built.
        for (auto it = inherited.cbegin(); it != inherited.cend(); ++it)
            qputenv(it.key().toLatin1(), it.value().toUtf8());
        for (auto it = extra.cbegin(); it != extra.cend(); ++it)
            h.supervisor.setExtraEnv(it.key(), it.value());

        // environment() builds the pipeline's variables for port 4321 without launching anything.
        const QProcessEnvironment env = h.supervisor.environment(4321);
        // Removing the inherited variables right away keeps them from reaching later tests.
        for (auto it = inherited.cbegin(); it != inherited.cend(); ++it)
            qunsetenv(it.key().toLatin1());
        QSettings().clear();

        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            // An empty expected value means the variable must be absent.
            if (it.value().isEmpty())
                QVERIFY2(!env.contains(it.key()), qPrintable(it.key()));
            else
                QCOMPARE(env.value(it.key()), it.value());
        }
        const QString python = h.sandbox.path("python");
        // PORT comes from the argument unless an extra entry replaced it.
        if (!extra.contains("PORT"))
            QCOMPARE(env.value("PORT"), QStringLiteral("4321"));
        QCOMPARE(env.value("PYTHONHOME"), python);
        QCOMPARE(env.value("VELKO_PYTHON"), python + "/bin/python3");
        QCOMPARE(env.value("PYTHONUNBUFFERED"), QStringLiteral("1"));
        QCOMPARE(env.value("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
        QCOMPARE(env.value("VELKO_HOME"), h.sandbox.dataDir());
        QCOMPARE(env.value("VELKO_UI_TOKEN"), h.supervisor.token());
        QCOMPARE(env.value("VELKO_PARENT_PID"), QString::number(::getpid()));
        QVERIFY(env.value("VELKO_HOST_SOCKET")
                    .endsWith(QStringLiteral("velko-ai-host-%1.sock").arg(::getpid())));
        // The embedded interpreter's bin directory is put first on PATH.
        QVERIFY(env.value("PATH").startsWith(python + "/bin:"));
    }

    void tokenIsSecretHex()
    {
        Supervisor one, two;
        // The token is 64 lowercase hex characters, and two supervisors get different tokens.
        static const QRegularExpression hex("^[0-9a-f]{64}$");
        QVERIFY(hex.match(one.token()).hasMatch());
        QVERIFY(one.token() != two.token());
    }

    void parsePort_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("port"); // 0: none
        QTest::newRow("plain") << "http://127.0.0.1:8765" << 8765;
        QTest::newRow("inside text") << " * Running on http://127.0.0.1:5000/ (CTRL+C)" << 5000;
        // The first matching address on the line wins.
        QTest::newRow("first of two") << "http://127.0.0.1:1 http://127.0.0.1:2" << 1;
        QTest::newRow("other host") << "http://0.0.0.0:8765" << 0;
        QTest::newRow("no digits") << "http://127.0.0.1:" << 0;
        // A number too large for a port gives none rather than a truncated value.
        QTest::newRow("not a port") << "http://127.0.0.1:99999999999" << 0;
    }

    void parsePort()
    {
        QFETCH(QString, line);
        QFETCH(int, port);
        QCOMPARE(Supervisor::parsePort(line).value_or(0), port);
    }
};

QTEST_GUILESS_MAIN(TestSupervisor)
#include "tst_supervisor.moc"
