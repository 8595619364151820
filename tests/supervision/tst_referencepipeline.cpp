#include "core/Paths.h"
#include "core/ProcessTree.h"
#include "core/Supervisor.h"
#include "support/Sandbox.h"
#include "support/TestPaths.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

using namespace std::chrono_literals;

namespace {

// status stays 0 when no HTTP status came back, e.g. when the request timed out.
struct Answer
{
    int status = 0;
    QByteArray body;
    QByteArray location;
};

// One request to the running pipeline, waited for while the event loop keeps serving the fake
// control socket.
Answer request(int port, const QString &path, const QByteArray &token, const QByteArray &cookie,
               const QByteArray &post = {})
{
    // Static so one manager serves all requests; the proxy is turned off so a proxy set on the
    // machine cannot receive requests for localhost.
    static QNetworkAccessManager network;
    network.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path)));
    request.setTransferTimeout(5000);
    // Redirects are not followed, so the test itself sees a 302 and its Location header.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    // A null token sends no header at all, which the rows of tokenGuardsEverything need; a
    // non-null empty value would still send one.
    if (!token.isNull())
        request.setRawHeader("X-Velko-Token", token);
    if (!cookie.isNull())
        request.setRawHeader("Cookie", "velko_token=" + cookie);
    QNetworkReply *reply = nullptr;
    // The null default makes a GET; any non-null body, even "{}", makes a POST with a JSON content
    // type.
    if (post.isNull()) {
        reply = network.get(request);
    } else {
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
        reply = network.post(request, post);
    }
    QSignalSpy finished(reply, &QNetworkReply::finished);
    // Runs an event loop for up to 8 s, during which the fake recorder can take and answer
    // commands the pipeline sends while handling this request.
    finished.wait(8000);
    Answer answer {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(),
                   reply->readAll(), reply->rawHeader("Location")};
    // Freed later, once control returns to an event loop.
    reply->deleteLater();
    return answer;
}

// A body that does not parse gives an empty object, so callers read default values instead of
// failing here.
QJsonObject state(int port, const QByteArray &token)
{
    return QJsonDocument::fromJson(request(port, "/api/status", token, {}).body)
        .object()
        .value("state")
        .toObject();
}

// Plays the recorder on the control socket: answers "start" with a few events and "stop" with
// the summary.
class FakeRecorder : public QObject
{
public:
    FakeRecorder()
    {
        // Removes a socket file left by an earlier recorder, as listening on a path that already
        // exists fails.
        QFile::remove(Paths::controlSocket());
        server.listen(Paths::controlSocket());
        connect(&server, &QLocalServer::newConnection, this, [this] {
            // Only the newest connection is kept; a later one replaces the pointer that send() and
            // read() use.
            connection = server.nextPendingConnection();
            connect(connection, &QLocalSocket::readyRead, this, [this] { read(); });
        });
    }

    // One compact JSON object per line, flushed so the pipeline gets it without waiting for more
    // output.
    void send(const QJsonObject &event)
    {
        connection->write(QJsonDocument(event).toJson(QJsonDocument::Compact) + '\n');
        connection->flush();
    }

    QLocalServer server;
    QLocalSocket *connection = nullptr;
    QList<QJsonObject> received;

private:
    // Handles each complete line; every command is stored in received before it is answered.
    void read()
    {
        while (connection->canReadLine()) {
            const QJsonObject line = QJsonDocument::fromJson(connection->readLine()).object();
            received << line;
            const double now = QDateTime::currentMSecsSinceEpoch() / 1000.0;
            if (line.value("cmd") == "start") {
                // Answers start with the four events the pipeline needs to show a capture:
                // started, one frame, a state change and a click, timed 0.1 and 0.2 s apart.
                send({{"type", "started"}, {"t", now}, {"display", 1}});
                send({{"type", "frame"}, {"t", now}, {"path", "/nowhere/1.jpg"}});
                send({{"type", "state"},
                      {"t", now + 0.1},
                      {"app", "Files"},
                      {"page_title", "Reports"}});
                send({{"type", "click"},
                      {"t", now + 0.2},
                      {"action", "click"},
                      {"x", 10},
                      {"y", 20},
                      {"app", "Files"},
                      {"title", "Open"}});
            } else if (line.value("cmd") == "stop") {
                send({{"type", "speech"},
                      {"t", now},
                      {"text", "open the report"},
                      {"source", "mic"}});
                // The summary comes after the speech line, and the connection is closed right
                // after it.
                send({{"type", "done"}, {"verify", QJsonObject {{"frames", 1}, {"clicks", 1}}}});
                connection->disconnectFromServer();
            }
        }
    }
};

} // namespace

class TestReferencePipeline : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Velko AI Tests"));
        QCoreApplication::setApplicationName(QStringLiteral("tst_referencepipeline"));
        // Clears settings stored by earlier runs under the same names.
        QSettings().clear();
        m_sandbox = std::make_unique<Sandbox>(TestPaths::source(QStringLiteral("resources/app")));
        m_supervisor = std::make_unique<Supervisor>();
        // The supervisor passes these variables to the pipeline: the capture backend name that
        // statusReportsStateAndBackend expects back, and a short delay for each stage.
        m_supervisor->setExtraEnv("VELKO_CAPTURE", "screenpipe");
        m_supervisor->setExtraEnv("VELKO_STAGE_DELAY", "0.05");
        m_supervisor->start();
        // The port exists only in the Running phase, so it is read after waiting up to 15 s for
        // it.
        QTRY_COMPARE_WITH_TIMEOUT(m_supervisor->phase().kind, Supervisor::Phase::Running, 15000);
        m_port = m_supervisor->phase().port;
        m_token = m_supervisor->token().toUtf8();
    }

    void cleanupTestCase()
    {
        // stop() returns process ids; the test requires the list to be empty.
        if (m_supervisor)
            QCOMPARE(m_supervisor->stop(), QList<pid_t>());
    }

    // "T" marks where the real token is put in by the test; any other value is a wrong token; the
    // rows show that the API needs the header even when a valid cookie is sent, while the page
    // takes either one.
    void tokenGuardsEverything_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("token"); // null: no header
        QTest::addColumn<QByteArray>("cookie"); // null: no cookie
        QTest::addColumn<int>("status");
        const QByteArray none;
        QTest::newRow("status with the token") << "/api/status" << QByteArray("T") << none << 200;
        QTest::newRow("status without a token") << "/api/status" << none << none << 401;
        QTest::newRow("status with a wrong token")
            << "/api/status" << QByteArray("dvud") << none << 401;
        QTest::newRow("status with the cookie only")
            << "/api/status" << none << QByteArray("T") << 401;
        QTest::newRow("page with the cookie") << "/" << none << QByteArray("T") << 200;
        QTest::newRow("page with the header") << "/" << QByteArray("T") << none << 200;
        QTest::newRow("page without") << "/" << none << none << 401;
        QTest::newRow("page with a wrong cookie") << "/" << none << QByteArray("dvud") << 401;
        QTest::newRow("script with the cookie")
            << "/assets/app.js" << none << QByteArray("T") << 200;
        QTest::newRow("script without") << "/assets/app.js" << none << none << 401;
        // An encoded "../" in an asset path must give 404 even with a valid token.
        QTest::newRow("no way out of the assets")
            << "/assets/..%2Fserver.py" << QByteArray("T") << none << 404;
    }

    void tokenGuardsEverything()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, token);
        QFETCH(QByteArray, cookie);
        QFETCH(int, status);
        const auto real = [this](const QByteArray &given) {
            return given == "T" ? m_token : given;
        };
        QCOMPARE(request(m_port, path, real(token), real(cookie)).status, status);
    }

    void statusReportsStateAndBackend()
    {
        const QJsonObject answer =
            QJsonDocument::fromJson(request(m_port, "/api/status", m_token, {}).body).object();
        QCOMPARE(answer.value("caps").toObject().value("backend").toString(),
                 QStringLiteral("screenpipe"));
        QCOMPARE(answer.value("state").toObject().value("phase").toString(),
                 QStringLiteral("idle"));
    }

    void pageNamesItsScript()
    {
        // The page is fetched with the cookie only, as a browser would fetch it.
        const QString html = QString::fromUtf8(request(m_port, "/", {}, m_token).body);
        static const QRegularExpression script(QStringLiteral("src=\"\\./assets/[^\"]+\\.js\""));
        const auto match = script.match(html);
        QVERIFY(match.hasMatch());
        // mid(5) drops src=" and chopped(1) the closing quote: src="./assets/app-1.js" gives
        // ./assets/app-1.js, and mid(2) below makes /assets/app-1.js.
        const QString src = match.captured(0).mid(5).chopped(1);
        QCOMPARE(request(m_port, "/" + src.mid(2), m_token, {}).status, 200);
    }

    void oauthCallbackRedirects_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QByteArray>("location");
        // A code gives ok=1 and keeps the vendor; an error is passed on as message with ok=0; with
        // neither, a fixed message is sent with ok=0.
        QTest::newRow("granted") << "?code=abc&vendor=Sheets%20Online"
                                 << QByteArray("vuvuvuv://oauth?ok=1&vendor=Sheets%20Online");
        QTest::newRow("refused") << "?error=access_denied&vendor=Mail"
                                 << QByteArray(
                                        "vuvuvuv://oauth?ok=0&vendor=Mail&message=access_denied");
        QTest::newRow("nothing")
            << ""
            << QByteArray("vuvuvuv://oauth?ok=0&message=the%20sign-in%20returned%20no%20code");
    }

    void oauthCallbackRedirects()
    {
        QFETCH(QString, query);
        QFETCH(QByteArray, location);
        // Sent without token or cookie, and a redirect is still expected.
        const Answer answer = request(m_port, "/oauth/callback" + query, {}, {});
        QCOMPARE(answer.status, 302);
        QCOMPARE(answer.location, location);
    }

    void commandsAnswer_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("status");
        QTest::newRow("run stop") << "/api/run/stop" << QByteArray("{}") << 200;
        QTest::newRow("tick") << "/api/schedules/tick" << QByteArray("{\"reason\":\"wake\"}")
                              << 200;
        QTest::newRow("pause all")
            << "/api/schedules/pause-all" << QByteArray("{\"paused\":true}") << 200;
        // pause-all must say which way to set the flag; an empty body gets 400.
        QTest::newRow("pause all without flag")
            << "/api/schedules/pause-all" << QByteArray("{}") << 400;
        // Stopping a recording while none runs is a conflict, not a bad request.
        QTest::newRow("record stop while idle") << "/api/record/stop" << QByteArray("{}") << 409;
        QTest::newRow("import nothing") << "/api/import" << QByteArray("{}") << 400;
        QTest::newRow("import a missing folder")
            << "/api/import" << QByteArray("{\"session_dir\":\"/no/such/folder\"}") << 400;
        QTest::newRow("body not an object") << "/api/run/stop" << QByteArray("[1]") << 400;
    }

    void commandsAnswer()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(int, status);
        const Answer answer = request(m_port, path, m_token, {}, body);
        QCOMPARE(answer.status, status);
        // Every refused command must also carry a non-empty "error" string in its JSON body.
        if (status != 200)
            QVERIFY(
                !QJsonDocument::fromJson(answer.body).object().value("error").toString().isEmpty());
    }

    // A recording driven through the control socket ends in review with a bundle built from the
    // recorded click and state, stored as the session files.
    void recordingEndsInReview()
    {
        // Created before the start request so the pipeline finds the control socket; destroyed at
        // the end of the test.
        FakeRecorder recorder;
        const Answer started = request(m_port, "/api/record/start", m_token, {}, "{\"display\":1}");
        QCOMPARE(started.status, 200);
        // Exactly one command has arrived by the time the start request answers, since request()
        // runs the event loop while it waits.
        QCOMPARE(recorder.received.size(), 1);
        const QJsonObject command = recorder.received.first();
        QCOMPARE(command.value("token").toString().toUtf8(), m_token);
        QVERIFY(command.value("frames_dir").toString().startsWith(m_sandbox->dataDir()));
        QVERIFY(command.value("audio_dir").toString().startsWith(m_sandbox->dataDir()));
        // Polled, as events reach the state asynchronously; 1 is the single frame the recorder
        // sends.
        QTRY_COMPARE(state(m_port, m_token).value("captured").toInt(), 1);
        QCOMPARE(state(m_port, m_token).value("phase").toString(), QStringLiteral("recording"));
        // A second start while recording is refused with 409.
        QCOMPARE(request(m_port, "/api/record/start", m_token, {}, "{}").status, 409);

        QCOMPARE(request(m_port, "/api/record/stop", m_token, {}, "{}").status, 200);
        // After the stop command the recorder sends speech and the summary; building the review
        // may take up to 10 s.
        QTRY_COMPARE_WITH_TIMEOUT(state(m_port, m_token).value("phase").toString(),
                                  QStringLiteral("review"), 10000);
        QCOMPARE(recorder.received.last().value("cmd").toString(), QStringLiteral("stop"));

        const QJsonObject review = state(m_port, m_token);
        const QJsonObject bundle = review.value("bundles").toArray().first().toObject();
        QCOMPARE(bundle.value("procedure").toObject().value("name").toString(),
                 QStringLiteral("Task in Files"));
        // Two steps are expected from the one state change and the one click the recorder sent.
        QCOMPARE(bundle.value("procedure").toObject().value("steps").toArray().size(), 2);
        QVERIFY(review.contains("understood"));
        const QString session = review.value("session").toString();
        // The evidence names the session with a "screen:" prefix.
        QCOMPARE(bundle.value("evidence").toObject().value("sessions").toArray().first().toString(),
                 "screen:" + session);
        const QDir sessions(m_sandbox->dataDir() + "/capture/sessions");
        // Each session is stored as three files sharing the session id.
        for (const char *suffix : {".jsonl", ".clicks.jsonl", ".audio.jsonl"})
            QVERIFY2(sessions.exists(session + suffix), suffix);
        QVERIFY(QFile::exists(m_sandbox->dataDir() + "/out/screen.bundles.json"));
    }

    void recordingOfNothingCannotBeRead()
    {
        FakeRecorder recorder;
        // Connected after the constructor's handler, so on a new connection it runs second,
        // removes the scripted reader and installs one that answers start with "started" alone and
        // stop with an empty summary.
        connect(&recorder.server, &QLocalServer::newConnection, &recorder, [&recorder] {
            // Answer without any event: replace the scripted reader with a bare one.
            disconnect(recorder.connection, &QLocalSocket::readyRead, nullptr, nullptr);
            connect(recorder.connection, &QLocalSocket::readyRead, &recorder, [&recorder] {
                while (recorder.connection->canReadLine()) {
                    const QJsonObject line =
                        QJsonDocument::fromJson(recorder.connection->readLine()).object();
                    if (line.value("cmd") == "start")
                        recorder.send({{"type", "started"}, {"t", 1.0}});
                    else if (line.value("cmd") == "stop")
                        recorder.send({{"type", "done"}, {"verify", QJsonObject {}}});
                }
            });
        });
        QCOMPARE(request(m_port, "/api/record/start", m_token, {}, "{}").status, 200);
        QCOMPARE(request(m_port, "/api/record/stop", m_token, {}, "{}").status, 200);
        QTRY_COMPARE_WITH_TIMEOUT(state(m_port, m_token).value("phase").toString(),
                                  QStringLiteral("review"), 10000);
        const QJsonObject review = state(m_port, m_token);
        // A recording without events ends in review with an error, no bundles and no "understood"
        // key.
        QVERIFY(!review.value("understood_error").toString().isEmpty());
        QVERIFY(review.value("bundles").toArray().isEmpty());
        QVERIFY(!review.contains("understood"));
    }

    void refusedStartIsReported()
    {
        FakeRecorder recorder;
        // Reads and drops whatever arrives, answers with a fatal error and closes the connection.
        connect(&recorder.server, &QLocalServer::newConnection, &recorder, [&recorder] {
            disconnect(recorder.connection, &QLocalSocket::readyRead, nullptr, nullptr);
            connect(recorder.connection, &QLocalSocket::readyRead, &recorder, [&recorder] {
                recorder.connection->readAll();
                recorder.send(
                    {{"type", "error"}, {"error", "no display to record"}, {"fatal", true}});
                recorder.connection->disconnectFromServer();
            });
        });
        const Answer answer = request(m_port, "/api/record/start", m_token, {}, "{}");
        // The start request itself fails with 500 and passes on the recorder's message.
        QCOMPARE(answer.status, 500);
        QCOMPARE(QJsonDocument::fromJson(answer.body).object().value("error").toString(),
                 QStringLiteral("no display to record"));
        // The phase returns to idle while the error stays in the state.
        QTRY_COMPARE(state(m_port, m_token).value("phase").toString(), QStringLiteral("idle"));
        QCOMPARE(state(m_port, m_token).value("error").toString(),
                 QStringLiteral("no display to record"));
        // Nothing is left of a recording that never started.
        const QString session = state(m_port, m_token).value("session").toString();
        // The session id is still reported, but no files exist under it.
        QVERIFY(!QFile::exists(m_sandbox->dataDir() + "/webapp/recordings/" + session));
        QVERIFY(!QFile::exists(m_sandbox->dataDir() + "/capture/sessions/" + session + ".jsonl"));
    }

    void importedBundleIsReviewed()
    {
        // An imported bundle goes to review without any recording; the raw string keeps the JSON
        // readable.
        const QByteArray body = R"({"bundle": {"procedure": {"name": "Weekly report"}},
                                    "source": "report.json"})";
        const Answer answer = request(m_port, "/api/import", m_token, {}, body);
        QCOMPARE(answer.status, 200);
        QCOMPARE(QJsonDocument::fromJson(answer.body).object().value("ok").toBool(), true);
        QTRY_COMPARE_WITH_TIMEOUT(state(m_port, m_token).value("phase").toString(),
                                  QStringLiteral("review"), 10000);
        const QJsonObject review = state(m_port, m_token);
        // QJsonValue's operator[] reaches into nested objects and arrays; a missing step gives
        // undefined, so toString() gives an empty string.
        QCOMPARE(review.value("bundles")[0]["procedure"]["name"].toString(),
                 QStringLiteral("Weekly report"));
        QVERIFY(review.contains("understood"));
    }

    void streamStartsWithTheState()
    {
        // A separate manager with no transfer timeout, since the stream stays open for the whole
        // test.
        QNetworkAccessManager network;
        network.setProxy(QNetworkProxy::NoProxy);
        QNetworkRequest stream(QUrl(QStringLiteral("http://127.0.0.1:%1/api/stream").arg(m_port)));
        stream.setRawHeader("X-Velko-Token", m_token);
        QNetworkReply *reply = network.get(stream);
        QByteArray received;
        // Collects bytes until the first blank line, which ends one server-sent event.
        QTRY_VERIFY_WITH_TIMEOUT((received += reply->readAll()).contains("\n\n"), 5000);
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 200);
        QVERIFY(received.startsWith("data: "));
        const QJsonObject event =
            QJsonDocument::fromJson(received.mid(6, received.indexOf('\n') - 6)).object();
        QCOMPARE(event.value("kind").toString(), QStringLiteral("state"));
        QVERIFY(event.contains("phase"));

        // A change reaches the open stream.
        QCOMPARE(
            request(m_port, "/api/schedules/pause-all", m_token, {}, "{\"paused\":false}").status,
            200);
        // received keeps growing, so the check passes once the new state with the flag set to
        // false has arrived.
        QTRY_VERIFY_WITH_TIMEOUT(
            (received += reply->readAll()).contains("\"schedules_paused\":false"), 5000);
        // Ends the open stream before the reply object is freed.
        reply->abort();
        reply->deleteLater();
    }

    // The pipeline ends itself once the application that started it is gone.
    void exitsWithItsParent()
    {
        QProcess parent;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("VELKO_UI_TOKEN", "t");
        env.insert("PORT", "0");
        parent.setProcessEnvironment(env);
        const QString webapp = TestPaths::source(QStringLiteral("resources/app/webapp"));
        // $$ is the shell's own id, passed to the launcher; the launcher runs in the background,
        // echo $! prints its id, and the shell exits after one second, leaving the launcher
        // without the process named as its parent.
        parent.start("/bin/sh",
                     {"-c",
                      QStringLiteral("VELKO_PARENT_PID=$$ /usr/bin/python3 -u %1/"
                                     "launch_pipeline.py %1/server.py "
                                     ">/dev/null 2>&1 & echo $!; sleep 1")
                          .arg(webapp)});
        QVERIFY(parent.waitForReadyRead(5000));
        const pid_t server = parent.readLine().trimmed().toInt();
        QVERIFY(server > 0);
        // Waits until the process with that id shows server.py in its command line before the
        // parent exits.
        QTRY_VERIFY(ProcessTree::command(server).value_or("").contains("server.py"));
        QVERIFY(parent.waitForFinished(5000));
        // After the shell exits, the server must be gone within 5 s.
        QTRY_VERIFY_WITH_TIMEOUT(!ProcessTree::isAlive(server), 5000);
    }

private:
    // The sandbox gives the data folder that the tests check for session and output files.
    std::unique_ptr<Sandbox> m_sandbox;
    std::unique_ptr<Supervisor> m_supervisor;
    // Port and token come from the Running phase and are used by every request.
    int m_port = 0;
    QByteArray m_token;
};

QTEST_GUILESS_MAIN(TestReferencePipeline)
#include "tst_referencepipeline.moc"
