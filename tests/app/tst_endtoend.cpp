/*
 * Runs the built application as a child process under a throwaway home and checks it from the
 * outside. The smoke test starts it with --smoke, sometimes pointed at a fixture pipeline or at a
 * missing interpreter, and compares chosen keys of the single JSON line it prints. The recording
 * test starts it normally and reads the pipeline's port from the server log and its token from the
 * pipeline process's environment. It then drives a recording over HTTP while xmessage and xdotool
 * supply a window and a click, and waits for the review notification on a fake notification
 * server. Last, it stops the app with SIGTERM and checks that the pipeline process is gone.
 */
#include "core/ProcessTree.h"
#include "support/FakeDesktop.h"
#include "support/TestPaths.h"

#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>

namespace {

// The application binary is looked for in the same folder as this test binary.
QString velko()
{
    return QCoreApplication::applicationDirPath() + "/velko";
}

// A fresh home for one run of the application, with these settings.
struct Home
{
    // The folder is deleted with the object, so each row and each test gets its own config, state
    // and logs.
    QTemporaryDir dir;
    // Starts as a copy of the test's own environment, so variables other than the ones set below
    // carry over to the child.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();

    explicit Home(const QString &settings)
    {
        // Each XDG base variable points to a subfolder named after the variable itself; for
        // example, XDG_CONFIG_HOME becomes <dir>/XDG_CONFIG_HOME, which is why later paths spell
        // these names out.
        for (const char *name :
             {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
            env.insert(name, dir.filePath(name));
        // A runtime folder of its own: the single-instance socket there is per user.
        QDir().mkpath(dir.filePath("run"));
        // Owner-only access, 0700, is what the XDG base directory spec asks of a runtime
        // directory.
        QFile::setPermissions(dir.filePath("run"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env.insert("XDG_RUNTIME_DIR", dir.filePath("run"));
        QDir().mkpath(dir.filePath("XDG_CONFIG_HOME/Velko AI"));
        // The row's settings text is appended under a [General] group, so an empty string gives an
        // app with default settings; if the file cannot be opened, nothing is written and defaults
        // apply as well.
        QFile conf(dir.filePath("XDG_CONFIG_HOME/Velko AI/Velko AI.conf"));
        if (conf.open(QIODevice::WriteOnly))
            conf.write(("[General]\n" + settings).toUtf8());
    }
    QString serverLog() const
    {
        QFile log(dir.filePath("XDG_STATE_HOME/Velko AI/logs/server.log"));
        // Returns an empty string until the log exists, so callers can poll it.
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    }
};

// The pipeline's state as /api/status tells it.
QJsonObject status(int port, const QString &token)
{
    // Each call has its own manager; the spy's wait runs the event loop for up to 6 s, longer than
    // the 5 s transfer timeout, so a stalled request ends inside the wait. The result is the
    // reply's "state" object, or an empty object when there is no reply, no JSON or no such key.
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QString("http://127.0.0.1:%1/api/status").arg(port)));
    request.setRawHeader("X-Velko-Token", token.toUtf8());
    request.setTransferTimeout(5000);
    QNetworkReply *reply = manager.get(request);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    finished.wait(6000);
    const QJsonObject state =
        QJsonDocument::fromJson(reply->readAll()).object().value("state").toObject();
    // The reply is deleted here because its manager is destroyed on return.
    delete reply;
    return state;
}

int post(int port, const QString &token, const QString &path, const QByteArray &body)
{
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QString("http://127.0.0.1:%1%2").arg(port).arg(path)));
    request.setRawHeader("X-Velko-Token", token.toUtf8());
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    request.setTransferTimeout(5000);
    QNetworkReply *reply = manager.post(request, body);
    QSignalSpy finished(reply, &QNetworkReply::finished);
    finished.wait(6000);
    // An invalid status attribute converts to 0, so a request with no HTTP answer returns 0.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    delete reply;
    return status;
}

} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void smoke_data()
    {
        // Only the keys given in a row's expected object are compared, so rows check just what
        // their case is about.
        QTest::addColumn<QString>("settings");
        // An empty fault runs the real pipeline; "python" points the interpreter home at a folder
        // that does not exist; any other value runs the faulty-pipeline fixture with that value in
        // FAULT.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QJsonObject>("expected");

        // The remote row expects the token check to accept the right token with 200 and refuse a
        // missing or wrong one with 401, and the built-in server to report as not healthy.
        QTest::newRow("remote") << ""
                                << "" << 0
                                << QJsonObject {{"ok", true},
                                                {"server_mode", "remote"},
                                                {"capture_backend", "native"},
                                                {"screen_source", "x11"},
                                                {"page", "ok"},
                                                {"left_after_stop", 0},
                                                {"host_socket", true},
                                                {"with_token", 200},
                                                {"without_token", 401},
                                                {"wrong_token", 401},
                                                {"server_healthy", false}};
        QTest::newRow("built-in") << "serverMode=builtin\n"
                                  << "" << 0
                                  << QJsonObject {{"ok", true},
                                                  {"server_mode", "builtin"},
                                                  {"server_healthy", true},
                                                  {"left_after_stop", 0}};
        QTest::newRow("no token needed")
            << ""
            << "open" << 1 << QJsonObject {{"ok", false}, {"without_token", 200}, {"page", "ok"}};
        // Without an interpreter the app fails before a port exists, which the check on "port"
        // below relies on.
        QTest::newRow("no interpreter")
            << ""
            << "python" << 1
            << QJsonObject {{"ok", false},
                            {"error", "could not start the pipeline: No such file or directory"}};
        QTest::newRow("no script")
            << ""
            << "noscript" << 1
            << QJsonObject {
                   {"ok", false}, {"without_token", 401}, {"page", "no script in the index"}};
    }

    void smoke()
    {
        QFETCH(QString, settings);
        QFETCH(QString, fault);
        QFETCH(int, exitCode);
        QFETCH(QJsonObject, expected);

        Home home(settings);
        if (fault == "python") {
            home.env.insert("VELKO_PYTHON_HOME", home.dir.filePath("no-python"));
        } else if (!fault.isEmpty()) {
            home.env.insert(
                "VELKO_REPO",
                TestPaths::source(QStringLiteral("tests/app/fixtures/faulty-pipeline")));
            home.env.insert("FAULT", fault);
        }
        QProcess run;
        run.setProcessEnvironment(home.env);
        run.start(velko(), {"--smoke"});
        // The 50 s allows for the pipeline to start and stop within the smoke run.
        QVERIFY(run.waitForFinished(50000));
        const QByteArray out = run.readAllStandardOutput();
        // stdout must hold exactly one line ending in "}", so anything else the app prints there
        // fails the test; the output is shown as the failure message.
        QVERIFY2(out.endsWith("}\n") && out.count('\n') == 1, out.constData());
        const QJsonObject report = QJsonDocument::fromJson(out).object();
        QCOMPARE(run.exitCode(), exitCode);
        // QJsonValue equality takes the type into account, so a number expected in a row must also
        // come back as a number.
        for (auto it = expected.begin(); it != expected.end(); ++it)
            QVERIFY2(report.value(it.key()) == it.value(),
                     qPrintable(it.key() + " in " + QString::fromUtf8(out)));
        // Every row but "python" must report the port it used.
        QCOMPARE(report.contains("port"), fault != "python");
    }

    void recordingEndsInAReviewNotification()
    {
        // The fake server is registered on the session bus before the app starts, so the app's
        // notifications reach it.
        FakeNotificationServer notifications;
        QVERIFY(notifications.registered());
        // The desktop's accessibility switch, which recording needs.
        QDBusMessage enable = QDBusMessage::createMethodCall(
            "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set");
        enable << QString("org.a11y.Status") << QString("IsEnabled")
               << QVariant::fromValue(QDBusVariant(true));
        // The reply is not checked; a desktop that rejects the call lets the test continue.
        QDBusConnection::sessionBus().call(enable);

        Home home("onboarded=true\n");
        home.env.insert("VELKO_STAGE_DELAY", "0.05");
        QProcess app;
        app.setProcessEnvironment(home.env);
        // The app's stderr shows in the test output; its stdout stays in the pipe, unread.
        app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        app.start(velko());
        QVERIFY(app.waitForStarted());

        // The pipeline's port from its announcement, its token from its environment.
        static const QRegularExpression announced("http://127\\.0\\.0\\.1:(\\d+)");
        // Polls the log for up to 20 s until the pipeline has written its address; the next line
        // takes the first port found in it.
        QTRY_VERIFY_WITH_TIMEOUT(announced.match(home.serverLog()).hasMatch(), 20000);
        const int port = announced.match(home.serverLog()).captured(1).toInt();
        pid_t pipeline = 0;
        // Each poll walks the app's process tree, leaving out its first entry, and keeps the last
        // process whose command line contains server.py.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const QList<pid_t> tree = ProcessTree::descendants(pid_t(app.processId()));
                for (const pid_t pid : tree.mid(1)) {
                    if (ProcessTree::command(pid).value_or("").contains("server.py"))
                        pipeline = pid;
                }
                return pipeline > 0;
            }(),
            10000);
        std::optional<QString> token;
        // The token is read from the pipeline process's environment, retried with the default QTRY
        // timeout until it can be read.
        QTRY_VERIFY((token = ProcessTree::environment(pipeline, "VELKO_UI_TOKEN")).has_value());

        QCOMPARE(post(port, *token, "/api/record/start", R"({"display": 1})"), 200);
        // The recorder must be running before the click: a slow machine may take a while.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const QJsonObject state = status(port, *token);
                return state.value("phase").toString() == "recording" &&
                    !state.value("starting").toBool();
            }(),
            20000);
        QTest::qWait(500);
        // Something to build steps from: a window that opens and takes the focus, and a click
        // on it, in a corner that the main window (centred) and the indicator (top right) leave
        // free.
        QProcess message;
        // The window's top-left corner is at x 20, y 900; the click at 40, 910 below is meant to
        // fall inside it.
        message.start("xmessage", {"-geometry", "+20+900", "-buttons", "Done", "Invoice saved"});
        QVERIFY(message.waitForStarted());
        QTest::qWait(2000);
        QProcess::execute("xdotool", {"search", "--name", "xmessage", "windowactivate"});
        QProcess::execute("xdotool", {"mousemove", "40", "910", "click", "1"});
        QTest::qWait(2500);
        // The message window is killed only after recording stops, so it cannot outlive the test.
        QCOMPARE(post(port, *token, "/api/record/stop", "{}"), 200);
        message.kill();
        message.waitForFinished();

        // Builds "title: body" for every notification shown so far, used for the check and as its
        // failure message.
        const auto titles = [&notifications] {
            QStringList shown;
            for (const ShownNotification &notification : notifications.shown)
                shown << notification.title + ": " + notification.body;
            return shown.join("; ");
        };
        // Up to 30 s for the pipeline to turn the recording into a workflow and the app to
        // announce it.
        QTRY_VERIFY2_WITH_TIMEOUT(titles().contains("Workflow ready to review"),
                                  qPrintable(titles()), 30000);

        // Quitting by SIGTERM leaves nothing running.
        ::kill(pid_t(app.processId()), SIGTERM);
        QVERIFY(app.waitForFinished(15000));
        QCOMPARE(app.exitStatus(), QProcess::NormalExit);
        QCOMPARE(app.exitCode(), 0);
        // The pipeline pid must disappear once the app has exited.
        QTRY_VERIFY(!ProcessTree::isAlive(pipeline));
    }
};

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
