// The command line of the real `velko`: what it answers without a display, what it refuses, the
// manual page made from the same table, and what a later `velko` hands to the running instance.
#include "app/SingleInstance.h"
#include "platform/WebAuthSession.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The program under test is built beside this test's own executable.
QString velko()
{
    return QCoreApplication::applicationDirPath() + "/velko";
}

// exitCode stays -1 when the program could not start, was killed at the deadline or did not exit
// normally.
struct Finished
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Runs velko to its end; the event loop turns meanwhile, so that an instance in this process
// can take a hand-off.
Finished run(const QStringList &args, const QProcessEnvironment &env, const QString &cwd = {},
             int timeoutMs = 30000)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(cwd);
    process.start(velko(), args);
    Finished finished;
    if (!process.waitForStarted(5000))
        return finished;
    QDeadlineTimer deadline(timeoutMs);
    // Polls with qWait rather than waitForFinished so the event loop keeps serving the
    // SingleInstance that handOff runs in this process.
    while (process.state() != QProcess::NotRunning && !deadline.hasExpired())
        QTest::qWait(10);
    // Past the deadline the program is killed and its output dropped, leaving exitCode at -1.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
        return finished;
    }
    if (process.exitStatus() == QProcess::NormalExit)
        finished.exitCode = process.exitCode();
    finished.out = process.readAllStandardOutput();
    finished.err = process.readAllStandardError();
    return finished;
}

// An http handler that opens nothing, so the session waiting in handOff starts no browser.
class Ignore : public QObject
{
    Q_OBJECT

public Q_SLOTS:
    void openUrl(const QUrl &) { }
};

QCoro::Task<> wait(WebAuthSession &session, std::optional<WebAuthSession::Result> &out)
{
    out = co_await session.open(QUrl(QStringLiteral("http://127.0.0.1:9/")),
                                QStringLiteral("vuvuvuv"));
}

} // namespace

class TestCommandLine : public QObject
{
    Q_OBJECT

    QTemporaryDir home;
    Ignore browser;
    // The --help output, captured once in initTestCase; every refusal must print it after its
    // error line.
    QByteArray help;

    // This desktop, with a home of its own: its folders, settings and instance socket.
    QProcessEnvironment withDisplay() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name :
             {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
            env.insert(name, home.filePath(name));
        // A private runtime dir, made owner-only in initTestCase as the XDG base directory rules
        // require, keeps the instance socket away from any running desktop session.
        env.insert("XDG_RUNTIME_DIR", home.filePath("run"));
        return env;
    }
    // No display of any kind, and no session bus either.
    QProcessEnvironment withoutDisplay() const
    {
        // Without a display, a Qt platform or a session bus, only output printed before the
        // application object exists can appear.
        QProcessEnvironment env = withDisplay();
        for (const char *name :
             {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS"})
            env.remove(name);
        return env;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(home.isValid());
        QVERIFY(QDir().mkpath(home.filePath("run")));
        QVERIFY(QFile::setPermissions(home.filePath("run"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &browser, "openUrl");
        // Capturing help with no display already shows that --help is answered before any display
        // is needed.
        const Finished answered = run({"--help"}, withoutDisplay());
        QCOMPARE(answered.exitCode, 0);
        help = answered.out;
    }
    void cleanupTestCase() { QDesktopServices::unsetUrlHandler(QStringLiteral("http")); }

    // Answers and refusals need no display: they come before the application object.
    void answersWithoutADisplay_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out"); // a pattern; an empty one wants no output
        QTest::addColumn<QString>("error"); // the first line on standard error

        const QString usage = R"(^Usage: velko \[OPTION\]\.\.\. \[FILE \| URL\]\.\.\.\n)"
                              R"((.|\n)*--toggle-recording)";
        QTest::newRow("help") << QStringList {"--help"} << 0 << usage << "";
        QTest::newRow("help, short") << QStringList {"-h"} << 0 << usage << "";
        QTest::newRow("help beside Qt's own options")
            << QStringList {"-platform", "xcb", "-reverse", "--style=fusion", "--help"} << 0
            << usage << "";
        // Three dotted numbers, optionally followed by a hex suffix in parentheses, and nothing
        // after the line.
        const QString version = R"(^Velko AI \d+\.\d+\.\d+( \([0-9a-f]+\))?\n$)";
        QTest::newRow("version") << QStringList {"--version"} << 0 << version << "";
        QTest::newRow("version, short") << QStringList {"-v"} << 0 << version << "";
        // The VELKO_DATA_DIR set in the test body shows through as dataDir; logs sit under
        // XDG_STATE_HOME and the control socket under the runtime dir with a numeric suffix.
        QTest::newRow("paths")
            << QStringList {"--paths"} << 0
            << R"(^dataDir: /nowhere/velko-data\nlogsDir: .*/XDG_STATE_HOME/Velko AI/logs\n)"
               R"((.|\n)*controlSocket: .*/run/velko-ai-host-\d+\.sock\n)"
            << "";
        QTest::newRow("unknown option") << QStringList {"--frobnicate"} << 2 << ""
                                        << "velko: Unknown option '--frobnicate'.";
        QTest::newRow("unknown short option") << QStringList {"-x", "flow.json"} << 2 << ""
                                              << "velko: Unknown option '-x'.";
        // Single-dash long options are accepted only for Qt's own, as the -platform and -reverse
        // rows show.
        QTest::newRow("a long option with one dash") << QStringList {"-smoke"} << 2 << ""
                                                     << "velko: Unknown option '-smoke'.";
        QTest::newRow("a value where none is taken") << QStringList {"--smoke=yes"} << 2 << ""
                                                     << "velko: Unexpected value after '--smoke'.";
        QTest::newRow("Qt's option without its value") << QStringList {"-platform"} << 2 << ""
                                                       << "velko: Missing value after '-platform'.";
        // A refusal wins over help: nothing on standard output, exit code 2.
        QTest::newRow("refused, though help was asked for")
            << QStringList {"--help", "--frobnicate"} << 2 << ""
            << "velko: Unknown option '--frobnicate'.";
    }
    void answersWithoutADisplay()
    {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, error);

        QProcessEnvironment env = withoutDisplay();
        env.insert("VELKO_DATA_DIR", "/nowhere/velko-data");
        const Finished finished = run(args, env);
        QVERIFY2(finished.exitCode == exitCode, finished.err.constData());
        if (out.isEmpty())
            QCOMPARE(finished.out, QByteArray());
        else
            QVERIFY2(QRegularExpression(out).match(QString::fromUtf8(finished.out)).hasMatch(),
                     finished.out.constData());
        if (error.isEmpty()) {
            QCOMPARE(finished.err, QByteArray());
        } else {
            // One line saying what is wrong, then the usage.
            QCOMPARE(finished.err, error.toUtf8() + "\n\n" + help);
        }
    }

    // The manual page comes from the same table as the help, is clean roff, and the build made
    // it beside the program as the package installs it.
    void manualPage()
    {
        const Finished page = run({"--manual-page"}, withoutDisplay());
        QCOMPARE(page.exitCode, 0);
        QVERIFY(page.out.startsWith(".TH VELKO 1 "));

        static const QRegularExpression option(R"(^  (?:-\w, )?--([\w-]+))",
                                               QRegularExpression::MultilineOption);
        // Each long option in the help must appear as a roff line \%\-\-name with every dash in
        // the name escaped, so toggle-recording becomes toggle\-recording; requiring at least six
        // stops a pattern that matches nothing from passing.
        int listed = 0;
        for (const QRegularExpressionMatch &match : option.globalMatch(QString::fromUtf8(help))) {
            const QString name = match.captured(1).replace('-', "\\-");
            QVERIFY2(page.out.contains("\\%\\-\\-" + name.toUtf8() + '\n'), qPrintable(name));
            ++listed;
        }
        QVERIFY(listed >= 6);

        // -z discards the output and -ww turns on all warnings, so an empty standard error means
        // groff had nothing to complain about.
        QProcess groff;
        groff.start("groff", {"-man", "-Tutf8", "-ww", "-z"});
        QVERIFY(groff.waitForStarted());
        groff.write(page.out);
        groff.closeWriteChannel();
        QVERIFY(groff.waitForFinished());
        QCOMPARE(groff.exitCode(), 0);
        QCOMPARE(groff.readAllStandardError(), QByteArray());

        // The copy the build placed where the package installs it must match what the program
        // prints, and a gzipped copy must sit beside it.
        QFile built(QCoreApplication::applicationDirPath() + "/../share/man/man1/velko.1");
        QVERIFY(built.open(QIODevice::ReadOnly));
        QCOMPARE(built.readAll(), page.out);
        QVERIFY(QFile::exists(built.fileName() + ".gz"));
    }

    void smokeRunsOffscreenWithoutADisplay()
    {
        // The self-test ends by itself: its pipeline has 60 seconds to start.
        const Finished finished = run({"--smoke"}, withoutDisplay(), {}, 100000);
        QVERIFY2(finished.exitCode == 0, finished.out + finished.err);
        // The self-test prints its report as a single line of JSON whose ok field must be true.
        QVERIFY2(finished.out.endsWith("}\n") && finished.out.count('\n') == 1,
                 finished.out.constData());
        QCOMPARE(QJsonDocument::fromJson(finished.out).object().value("ok"), true);
    }

    // A later velko hands its options, files and links to the running instance and exits.
    void handOff_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("file"); // what the instance opens, relative to velko's folder
        QTest::addColumn<bool>("toggles");
        QTest::addColumn<bool>("callback");

        QTest::newRow("toggle recording")
            << QStringList {"--toggle-recording"} << "" << true << false;
        QTest::newRow("file, relative to where velko ran")
            << QStringList {"flow.json"} << "flow.json" << false << false;
        QTest::newRow("file after Qt's own options")
            << QStringList {"-reverse", "-style", "fusion", "flow.json"} << "flow.json" << false
            << false;
        QTest::newRow("file named like an option, after --")
            << QStringList {"--", "-flow.json"} << "-flow.json" << false << false;
        QTest::newRow("sign-in callback")
            << QStringList {"vuvuvuv://auth?state=s&code=c"} << "" << false << true;
    }
    void handOff()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, file);
        QFETCH(bool, toggles);
        QFETCH(bool, callback);

        // This process claims the instance first, so the program started below finds it running
        // and hands off instead of starting.
        SingleInstance running(home.filePath("run/velko-ai.instance"));
        QVERIFY(running.claim({}));
        QVERIFY(running.isListening());
        QSignalSpy toggled(&running, &SingleInstance::toggleRecordingRequested);
        QSignalSpy opened(&running, &SingleInstance::filesOpened);
        QSignalSpy activated(&running, &SingleInstance::activated);
        WebAuthSession session;
        std::optional<WebAuthSession::Result> result;
        // Callback rows keep a session waiting so the handed-off URL has a taker.
        if (callback)
            wait(session, result);

        QTemporaryDir cwd;
        // withDisplay uses the same runtime dir, so the child finds this process's instance;
        // relative files are resolved against the temporary cwd.
        const Finished later = run(args, withDisplay(), cwd.path());
        QVERIFY2(later.exitCode == 0, later.err.constData());

        // Each hand-off raises exactly one of the two signals: a toggle for --toggle-recording, an
        // activation for files and callbacks.
        QTRY_COMPARE(toggled.size() + activated.size(), 1);
        QCOMPARE(toggled.size(), int(toggles));
        if (file.isEmpty()) {
            QCOMPARE(opened.size(), 0);
        } else {
            QCOMPARE(opened.size(), 1);
            QCOMPARE(opened[0][0].value<QList<QUrl>>(), {QUrl::fromLocalFile(cwd.filePath(file))});
        }
        if (callback) {
            QTRY_VERIFY(result.has_value());
            QCOMPARE(int(result->end), int(WebAuthSession::End::Callback));
            // The session receives the callback URL exactly as it was passed on the command line.
            QCOMPARE(result->url, QUrl(args.constFirst()));
        }
    }
};

QTEST_MAIN(TestCommandLine)
#include "tst_commandline.moc"
