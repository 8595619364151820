/*
 * Tests drive VelkoServer and ProviderProbe inside a Sandbox, copying either the real built-in
 * server and model module or fake Python fixtures into the sandbox's repo tree before the call
 * under test. Most tests build a MemoryStore (or a subclass) as the keyring, then a Sandbox, then
 * the object under test, so the store and sandbox are in place before anything reads them. Helpers
 * install files, list probe configuration files in the runtime directory, and find processes by
 * their command line. Server tests check start, repeated start, stop, failure messages and the
 * child environment; probe tests check how script output and exit status become a Result, and that
 * temporary probe files are gone afterwards. Variables such as FAKE_SERVER, FAKE_LLM and
 * VELKO_PROVIDER_URL are set just around the calls whose child processes read them, then unset so
 * one case cannot leak into the next.
 */
#include "core/Paths.h"
#include "core/ProcessTree.h"
#include "core/ProviderProbe.h"
#include "core/VelkoServer.h"
#include "support/Sandbox.h"
#include "support/TestPaths.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QSemaphore>
#include <QSettings>
#include <QTest>

#include <future>

using namespace std::chrono_literals;
using Vars = QMap<QString, QString>;

namespace {

// Resolved once, at static initialisation, against the source tree; every fake script is copied
// from here rather than run in place.
const QString fixtures = TestPaths::source(QStringLiteral("tests/supervision/fixtures"));
const QString resources = TestPaths::source(QStringLiteral("resources"));

// The old copy is removed first because QFile::copy does not overwrite an existing file. A failed
// QVERIFY returns only from this helper, so a caller that must stop has to check
// QTest::currentTestFailed itself.
void install(const Sandbox &sandbox, const QString &from, const QString &to)
{
    QFile::remove(sandbox.path(to));
    QVERIFY(QFile::copy(from, sandbox.path(to)));
}

QStringList probeFiles()
{
    // Only the names matching velko-probe-*.env are returned. Tests take this list before and
    // after a probe to show that its temporary configuration was deleted.
    return QDir(Paths::runtimeDir()).entryList({"velko-probe-*.env"}, QDir::Files);
}

std::optional<QString> optional(const QString &text)
{
    // A null QString becomes nullopt, but an empty non-null one stays a value. The data tables
    // rely on this: QString() means "no key", while "" is an empty key that the code under test
    // must handle itself.
    return text.isNull() ? std::nullopt : std::optional(text);
}

// The provider the built-in server talks to in these tests; it accepts the key sk-test.
class FakeProvider
{
public:
    // The fixture prints its port as its first line; that line, trimmed, becomes the provider URL
    // that a server started later inherits. The object must therefore exist before the probe
    // starts the server.
    FakeProvider()
    {
        m_process.start("/usr/bin/python3", {fixtures + "/fake_provider.py"});
        m_process.waitForReadyRead(5000);
        const QByteArray port = m_process.readLine().trimmed();
        qputenv("VELKO_PROVIDER_URL", "http://127.0.0.1:" + port + "/v1");
    }
    // The variable is unset before the process is killed, so no later spawn can pick up a URL
    // whose listener is gone.
    ~FakeProvider()
    {
        qunsetenv("VELKO_PROVIDER_URL");
        m_process.kill();
        m_process.waitForFinished();
    }

private:
    QProcess m_process;
};

// A keyring that holds every lookup until released, as one waiting for the user to unlock it.
class KeyringInTheWay : public MemoryStore
{
public:
    // Signals `entered` and then blocks until a `released` permit is available. Each lookup uses
    // up one permit, so the test can act while another thread is stuck inside a keyring read.
    std::optional<QString> lookup(const QString &service, const QString &account) override
    {
        entered.release();
        released.acquire();
        return MemoryStore::lookup(service, account);
    }

    QSemaphore entered;
    QSemaphore released;
};

// The real built-in server, installed in the sandbox and started without a provider.
void startReal(VelkoServer &server, const Sandbox &sandbox)
{
    // The real server script replaces any earlier copy. The settings path names a file that this
    // helper never creates.
    install(sandbox, resources + "/server/app.py", "repo/server/app.py");
    // A result of nullopt means the start succeeded. On failure the caller must check
    // QTest::currentTestFailed, because QCOMPARE returns only from this helper.
    QCOMPARE(server.start(std::nullopt, std::nullopt, sandbox.path("none.env"), 20s), std::nullopt);
}

// The processes whose command line names `script`.
QList<pid_t> running(const QString &script)
{
    QList<pid_t> found;
    // Scans every process in the snapshot. A process whose command line cannot be read counts as
    // an empty string and is skipped.
    for (const ProcessTree::Entry &entry : ProcessTree::snapshot()) {
        if (ProcessTree::command(entry.pid).value_or(QString()).contains(script))
            found.append(entry.pid);
    }
    return found;
}

} // namespace

class TestVelkoServer : public QObject
{
    Q_OBJECT

private slots:
    // QSettings keys its storage on these names, so settings written by the tests stay apart from
    // those of any other application.
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Velko AI Tests"));
        QCoreApplication::setApplicationName(QStringLiteral("tst_velkoserver"));
    }

    void startAndStop()
    {
        MemoryStore store;
        Sandbox sandbox;
        VelkoServer server;
        startReal(server, sandbox);
        // Stops here after a failed start so that the later dereference of the port never sees
        // nullopt.
        if (QTest::currentTestFailed())
            return;
        const pid_t pid = server.pid();
        const auto port = server.port();
        QVERIFY(pid > 0 && port);
        QVERIFY(VelkoServer::healthy(*port));

        // A second start while running returns nullopt and keeps the same pid; the provider passed
        // here does not restart the server.
        QCOMPARE(server.start(Provider::OpenAI, {}, {}, 20s), std::nullopt); // already running
        QCOMPARE(server.pid(), pid);
        QVERIFY(QFile(Paths::logsDir() + "/velko-server.log").size() > 0);

        // stop returns the pids that outlived it, so an empty list means the whole tree ended.
        // Stopping a stopped server is also a no-op that returns an empty list.
        QCOMPARE(server.stop(), QList<pid_t>());
        QVERIFY(!ProcessTree::isAlive(pid));
        QCOMPARE(server.port(), std::nullopt);
        QCOMPARE(server.stop(), QList<pid_t>());
    }

    void startFailures_data()
    {
        QTest::addColumn<QString>("script"); // empty: none installed
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("message"); // %1: the port
        // Nothing is installed here, so start finds no server script at all.
        QTest::newRow("missing") << ""
                                 << ""
                                 << "the built-in server is missing from this build";
        QTest::newRow("exits at once")
            << "fake_model_server.py"
            << "exit"
            << "the built-in server exited: loading settings first problem boom: no such provider";
        // Gives the same message as "exit", so the last line of the output is read even when no
        // line feed ends it.
        QTest::newRow("exits without a last line feed")
            << "fake_model_server.py"
            << "mute"
            << "the built-in server exited: loading settings first problem boom: no such provider";
        // %1 is replaced with the port the failed start leaves on the server, which is why the
        // port can be dereferenced in this row.
        QTest::newRow("never answers") << "fake_model_server.py"
                                       << "deaf"
                                       << "the built-in server did not answer on port %1";
    }

    void startFailures()
    {
        QFETCH(QString, script);
        QFETCH(QString, mode);
        QFETCH(QString, message);
        MemoryStore store;
        Sandbox sandbox;
        if (!script.isEmpty())
            install(sandbox, fixtures + '/' + script, "repo/server/app.py");
        // Set before start because the child takes its environment at spawn, and unset right after
        // so later cases start without it.
        qputenv("FAKE_SERVER", mode.toUtf8());
        VelkoServer server;
        QElapsedTimer clock;
        clock.start();
        // With a 1 s limit, the elapsed time check below (under 5000 ms) shows that failures come
        // back near the limit instead of waiting longer.
        const auto failure = server.start(std::nullopt, std::nullopt, {}, 1s);
        qunsetenv("FAKE_SERVER");
        QVERIFY(clock.elapsed() < 5000);
        QVERIFY(failure);
        QCOMPARE(*failure, message.contains("%1") ? message.arg(*server.port()) : message);
        // Only the deaf server is left running and must be stopped by hand; in every other mode
        // start has already reset the pid to 0.
        if (mode == "deaf") {
            const pid_t pid = server.pid();
            QVERIFY(ProcessTree::isAlive(pid)); // left running until stopped
            QCOMPARE(server.stop(), QList<pid_t>());
            QVERIFY(!ProcessTree::isAlive(pid));
        } else {
            QCOMPARE(server.pid(), 0);
        }
    }

    // A stop (sign-out, a backend switch, quit) while the start still reads the keyring ends
    // that start: no server keeps running with the provider's key in its environment.
    void stopDuringStartEndsTheStart()
    {
        KeyringInTheWay store;
        Sandbox sandbox;
        install(sandbox, resources + "/server/app.py", "repo/server/app.py");
        VelkoServer server;
        // Start runs on another thread because the keyring lookup blocks it. The lambda captures
        // server and sandbox by reference, which holds only because started.get() joins before
        // they go out of scope.
        auto started = std::async(std::launch::async, [&] {
            return server.start(std::nullopt, std::nullopt, sandbox.path("none.env"), 20s);
        });
        // Waits up to 10 s for start to reach the keyring, so the stop below lands while start is
        // blocked inside the lookup.
        QVERIFY(store.entered.tryAcquire(1, 10000));
        QCOMPARE(server.stop(), QList<pid_t>());
        // One hundred permits let this lookup and any later ones return at once instead of
        // blocking again.
        store.released.release(100);
        QCOMPARE(started.get(),
                 std::optional<QString>("the built-in server was stopped while starting"));
        QCOMPARE(server.pid(), 0);
        QCOMPARE(server.port(), std::nullopt);
        // Checks that no process names the sandbox's server script, so nothing was spawned after
        // the stop.
        QCOMPARE(running(sandbox.path("repo/server/app.py")), QList<pid_t>());
    }

    // A tree that outlives SIGKILL (a process the kernel holds) is reported, not waited for.
    void stopGivesUpOnATreeThatOutlivesKill()
    {
        MemoryStore store;
        Sandbox sandbox;
        VelkoServer server;
        startReal(server, sandbox);
        if (QTest::currentTestFailed())
            return;
        const pid_t pid = server.pid();
        // This terminator kills nothing and reports the root as a survivor, so stop has to return
        // it without waiting; the test checks this by requiring under 3000 ms.
        server.setTerminator(
            [](pid_t root, std::chrono::milliseconds) { return QList<pid_t> {root}; });
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(server.stop(), QList<pid_t>({pid}));
        QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(server.pid(), 0);
        // Given up, not waited for: whatever holds it, it is ended once it can be.
        QTRY_VERIFY(!ProcessTree::isAlive(pid));
    }

    void environment_data()
    {
        QTest::addColumn<Vars>("keychain");
        QTest::addColumn<int>("provider"); // -1: none
        QTest::addColumn<QString>("key"); // null: none
        QTest::addColumn<Vars>("expected"); // empty value: absent
        // An empty keychain value is not exported, and without a provider VELKO_PROVIDER is
        // absent; only the non-empty keys a and m reach the environment.
        QTest::newRow("keychain keys reach the built-in server")
            << Vars {{"ANTHROPIC_API_KEY", "a"}, {"OPENAI_API_KEY", ""}, {"MODEL_API_KEY", "m"}}
            << -1 << QString()
            << Vars {{"ANTHROPIC_API_KEY", "a"},
                     {"MODEL_API_KEY", "m"},
                     {"OPENAI_API_KEY", ""},
                     {"VELKO_PROVIDER", ""}};
        // The stored key "stored" is replaced by the key passed in, and the provider's name is
        // exported in lower case.
        QTest::newRow("a key passed to start wins")
            << Vars {{"ANTHROPIC_API_KEY", "stored"}} << int(Provider::Anthropic) << "given"
            << Vars {{"ANTHROPIC_API_KEY", "given"}, {"VELKO_PROVIDER", "anthropic"}};
        // With no provider there is nowhere to put the key, so no key variable is set.
        QTest::newRow("a key without a provider is not used")
            << Vars {} << -1 << "given" << Vars {{"ANTHROPIC_API_KEY", ""}, {"OPENAI_API_KEY", ""}};
        // Only VELKO_PROVIDER is checked here; the given key is not compared against any variable
        // for this provider.
        QTest::newRow("bedrock has no key variable")
            << Vars {} << int(Provider::Bedrock) << "given" << Vars {{"VELKO_PROVIDER", "bedrock"}};
    }

    void environment()
    {
        QFETCH(Vars, keychain);
        QFETCH(int, provider);
        QFETCH(QString, key);
        QFETCH(Vars, expected);
        MemoryStore store;
        store.items = keychain;
        Sandbox sandbox;
        // Set in the test's own environment so the final check can show that environment() drops
        // it from the child's environment.
        qputenv("VELKO_API_TOKENS", "t");
        // environment() is static and builds the child's environment without spawning anything;
        // port 4242 comes back as VELKO_SERVER_PORT "4242".
        const QProcessEnvironment env = VelkoServer::environment(
            4242, provider < 0 ? std::nullopt : std::optional(Provider(Provider::Value(provider))),
            optional(key), "/x/server.env");
        qunsetenv("VELKO_API_TOKENS");
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            if (it.value().isEmpty())
                QVERIFY2(!env.contains(it.key()), qPrintable(it.key()));
            else
                QCOMPARE(env.value(it.key()), it.value());
        }
        QCOMPARE(env.value("VELKO_SERVER_ENV"), QStringLiteral("/x/server.env"));
        QCOMPARE(env.value("VELKO_SERVER_HOST"), QStringLiteral("127.0.0.1"));
        QCOMPARE(env.value("VELKO_SERVER_PORT"), QStringLiteral("4242"));
        // The server runs on the sandbox's Python: PYTHONHOME points there and its bin directory
        // comes first on PATH.
        QCOMPARE(env.value("PYTHONHOME"), sandbox.path("python"));
        QVERIFY(env.value("PATH").startsWith(sandbox.path("python") + "/bin:"));
        QVERIFY(!env.contains("VELKO_API_TOKENS"));
    }

    void parse_data()
    {
        QTest::addColumn<QString>("output");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("detail");
        // An "OK " line with exit status 0 succeeds and its remainder is the detail; with several
        // such lines the last one wins.
        QTest::newRow("progress then OK") << "loading\nOK model-x\n" << 0 << true << "model-x";
        QTest::newRow("last OK wins") << "OK a\nOK b" << 0 << true << "b";
        // With a failing status an OK line does not count, and the raw output lines become the
        // detail.
        QTest::newRow("OK with a failing status does not count") << "OK model-x\n"
                                                                 << 1 << false << "OK model-x";
        QTest::newRow("FAIL anywhere wins over other text") << "FAIL no key\ntraceback line\n"
                                                            << 1 << false << "no key";
        // With status 0 a later OK line beats an earlier FAIL line; with status 1, as in the row
        // above, the FAIL text wins.
        QTest::newRow("FAIL after OK with status 0") << "FAIL late\nOK a" << 0 << true << "a";
        // Otherwise the detail is the last three non-empty lines, so "a\nb\n\nc\nd\n" gives b, c
        // and d.
        QTest::newRow("last three lines") << "a\nb\n\nc\nd\n" << 1 << false << "b\nc\nd";
        // With no output at all, the detail falls back to a message built from the exit status.
        QTest::newRow("nothing, status 2") << "" << 2 << false << "the check exited with status 2";
        QTest::newRow("OK needs its space") << "OKAY" << 0 << false << "OKAY";
    }

    void parse()
    {
        QFETCH(QString, output);
        QFETCH(int, status);
        QFETCH(bool, ok);
        QFETCH(QString, detail);
        QCOMPARE(ProviderProbe::parse(output, status), (ProviderProbe::Result {ok, detail}));
    }

    void runCheckScript_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("detail");
        QTest::newRow("answers") << "noisy" << true << "fake-model-1";
        QTest::newRow("backend refuses") << "refused" << false << "the key was refused";
        QTest::newRow("no answer, no reason") << "silent" << false << "the model did not answer";
        // The detail names the same 1 s limit that run is given below.
        QTest::newRow("hangs until the limit") << "hang" << false << "no answer within 1s";
    }

    void runCheckScript()
    {
        QFETCH(QString, mode);
        QFETCH(bool, ok);
        QFETCH(QString, detail);
        // The sandbox is built on the fake pipeline script, and the fake model module replaces
        // repo/core/llm.py. Its mode reaches the child through the variables passed to run.
        Sandbox sandbox(fixtures + "/fake_pipeline.py");
        install(sandbox, fixtures + "/fake_llm.py", "repo/core/llm.py");
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(ProviderProbe::run({{"FAKE_LLM", mode}}, 1s),
                 (ProviderProbe::Result {ok, detail}));
        // The 4000 ms bound shows that a hanging check is ended at the limit instead of being
        // waited out.
        QVERIFY(clock.elapsed() < 4000);
    }

    void remoteProbe_data()
    {
        QTest::addColumn<QString>("token"); // null: none
        QTest::addColumn<QString>("detail");
        // The fake echoes the URL and then the key, or "-" when no key reaches it, so an empty key
        // is dropped just as a missing one is.
        QTest::newRow("with a device key") << "dk"
                                           << "https://account.test dk";
        QTest::newRow("an empty key is not passed") << ""
                                                    << "https://account.test -";
        QTest::newRow("without a key") << QString() << "https://account.test -";
    }

    void remoteProbe()
    {
        QFETCH(QString, token);
        QFETCH(QString, detail);
        Sandbox sandbox(fixtures + "/fake_pipeline.py");
        install(sandbox, fixtures + "/fake_llm.py", "repo/core/llm.py");
        // remote takes no extra variables, so the fake's mode goes through the test process's
        // environment instead.
        qputenv("FAKE_LLM", "echo");
        const ProviderProbe::Result result =
            QCoro::waitFor(ProviderProbe::remote("https://account.test", optional(token)));
        qunsetenv("FAKE_LLM");
        QCOMPARE(result, (ProviderProbe::Result {true, detail}));
    }

    // The whole road: a temporary built-in server with the provider and key, the pipeline's own
    // model module, and a provider on loopback.
    void builtinProbe_data()
    {
        QTest::addColumn<int>("provider");
        QTest::addColumn<QString>("key");
        QTest::addColumn<Vars>("keychain");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("detail");
        QTest::newRow("openai") << int(Provider::OpenAI) << "sk-test" << Vars {} << true
                                << "gpt-4o-mini";
        QTest::newRow("anthropic") << int(Provider::Anthropic) << "sk-test" << Vars {} << true
                                   << "claude-3-5-haiku-latest";
        // The fake provider accepts only sk-test, so any other key gets the provider's refusal
        // with status 401.
        QTest::newRow("wrong key") << int(Provider::OpenAI) << "sk-nope" << Vars {} << false
                                   << "OpenAI refused the request (status 401): bad key";
        QTest::newRow("the given key wins over the keychain")
            << int(Provider::OpenAI) << "sk-test" << Vars {{"OPENAI_API_KEY", "sk-old"}} << true
            << "gpt-4o-mini";
        QTest::newRow("the keychain's key without one given")
            << int(Provider::OpenAI) << QString() << Vars {{"OPENAI_API_KEY", "sk-test"}} << true
            << "gpt-4o-mini";
        QTest::newRow("no key at all")
            << int(Provider::OpenAI) << QString() << Vars {} << false
            << QString::fromUtf8("no key for OpenAI \xe2\x80\x94 add it in Settings");
    }

    void builtinProbe()
    {
        QFETCH(int, provider);
        QFETCH(QString, key);
        QFETCH(Vars, keychain);
        QFETCH(bool, ok);
        QFETCH(QString, detail);
        MemoryStore store;
        store.items = keychain;
        Sandbox sandbox(fixtures + "/fake_pipeline.py");
        // The real model module and the real server are installed, so the probe runs the real
        // modules against the loopback provider.
        install(sandbox, resources + "/app/llm.py", "repo/core/llm.py");
        install(sandbox, resources + "/server/app.py", "repo/server/app.py");
        FakeProvider fakeProvider;
        // Taken before the probe so the check afterwards shows that the temporary configuration
        // was deleted.
        const QStringList before = probeFiles();
        const ProviderProbe::Result result = QCoro::waitFor(
            ProviderProbe::builtin(Provider::Value(provider), optional(key), {}, {}));
        QCOMPARE(result, (ProviderProbe::Result {ok, detail}));
        QCOMPARE(probeFiles(), before); // the temporary configuration is gone
    }

    void builtinProbeWithoutServer()
    {
        MemoryStore store;
        Sandbox sandbox(fixtures + "/fake_pipeline.py");
        install(sandbox, fixtures + "/fake_llm.py", "repo/core/llm.py");
        const QStringList before = probeFiles();
        // This synchronous call finds no server installed in this sandbox, so it fails with the
        // missing-server message and must leave no probe file behind.
        const ProviderProbe::Result result =
            ProviderProbe::probeBuiltin(Provider::Bedrock, {}, QString("work"), QString("eu"));
        QCOMPARE(result,
                 (ProviderProbe::Result {false, "the built-in server is missing from this build"}));
        QCOMPARE(probeFiles(), before);
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestVelkoServer)
#include "tst_velkoserver.moc"
