/*
 * Tests HostControl, which serves newline-terminated JSON on a local socket guarded by a
 * 64-character token. The first line must carry the token; a start with both directories begins a
 * recording and gets "started", then frame and state lines, and a stop gets "done" and closes the
 * connection. init builds a fresh host whose factory makes a NativeRecorder over a
 * FakeScreenSource sharing m_screen, so tests steer the screen while recording. m_recorder is a
 * weak reference to the latest recorder, so tests can reach it and check that the host released
 * it. cleanup destroys the host after every test.
 */
#include "capture/HostControl.h"
#include "core/DomainError.h"
#include "platform/OwnWindows.h"
#include "support/ControlClient.h"
#include "support/FakeScreenSource.h"
#include "support/SilentAudioSource.h"

#include <QDir>
#include <QElapsedTimer>
#include <QImageReader>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <system_error>
#include <thread>

#include <sys/stat.h>

using namespace std::chrono_literals;

namespace {

// 64 characters; the wrong-token row uses another 64-character value, so only the content differs.
const QString token = QString(64, 'a');

// Only permission bits are kept; stat's result is not checked, so a missing path reads as the
// zeroed struct's mode 0.
mode_t modeOf(const QString &path)
{
    struct stat info
    {
    };
    ::stat(QFile::encodeName(path).constData(), &info);
    return info.st_mode & 0777;
}

QSize jpegSize(const QString &path)
{
    QImageReader reader(path);
    // An unreadable file gives the null image's size, which matches no expected size.
    return reader.read().size();
}

// Narration: one buffer of silence as soon as it starts, so the recording keeps an audio file.
class OneBufferSource : public AudioSource
{
public:
    // Calls the receiver before returning, with 1600 silent frames (0.1 s), so an audio file is
    // written at once.
    std::optional<QString> start(Receiver receiver) override
    {
        const int frames = 1600;
        receiver({format(), QByteArray(frames * 2, '\0'), frames, NativeRecorder::now()});
        return std::nullopt;
    }
    void stop() override { }
    AudioFormat format() const override { return {AudioFormat::Sample::Int16, 16000, 1}; }
};

// Fails the first time it is stopped, as a capture whose server went away might.
class FailingStopSource : public SilentAudioSource
{
public:
    void stop() override
    {
        // exchange returns the old value: the first call finds false and throws, every later one
        // returns quietly.
        if (!std::exchange(m_failed, true))
            throw std::system_error(EIO, std::generic_category(), "audio server");
    }

private:
    bool m_failed = false;
};

} // namespace

class TestHostControl : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    std::shared_ptr<FakeScreenSource::Screen> m_screen;
    std::unique_ptr<HostControl> m_host;
    std::weak_ptr<NativeRecorder> m_recorder;

    QString socketPath() const { return m_dir.filePath("host.sock"); }

    // Entries in extra replace the base fields of the same name, since insert overwrites.
    QJsonObject startLine(const QString &name, const QJsonObject &extra = {}) const
    {
        QJsonObject line {{"token", token},
                          {"cmd", "start"},
                          {"frames_dir", m_dir.filePath(name + "/frames")},
                          {"audio_dir", m_dir.filePath(name + "/audio")}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            line.insert(it.key(), it.value());
        return line;
    }

    // Opens a new connection each time; a missing reply gives an empty object, whose "recording"
    // compares unequal to anything expected.
    QJsonObject status()
    {
        ControlClient client(socketPath());
        client.send({{"token", token}, {"cmd", "status"}});
        return client.readLine().value_or(QJsonObject());
    }

private slots:
    void init()
    {
        m_screen = std::make_shared<FakeScreenSource::Screen>();
        // The two sizes differ so a test can tell from a frame's size which monitor was recorded.
        m_screen->monitors = {{"LEFT", QRect(0, 0, 1280, 800), 7, true},
                              {"RIGHT", QRect(1280, 0, 1024, 768), 9, false}};
        m_host = std::make_unique<HostControl>(socketPath(), token);
        m_host->setRecorderFactory(
            [this](NativeRecorder::Options opts, NativeRecorder::Emit sendLine) {
                // The weak reference lets tests reach this recorder without keeping it alive.
                auto recorder = std::make_shared<NativeRecorder>(
                    std::move(opts), std::move(sendLine),
                    [screen = m_screen] { return std::make_unique<FakeScreenSource>(screen); },
                    &SilentAudioSource::create);
                m_recorder = recorder;
                return recorder;
            });
        m_host->start();
    }
    void cleanup() { m_host.reset(); }

    void socketIsOwnerOnlyAndRemovedOnStop()
    {
        // Owner read and write only.
        QCOMPARE(modeOf(socketPath()), mode_t(0600));
        m_host->stop();
        QVERIFY(!QFile::exists(socketPath()));
        QVERIFY(!ControlClient(socketPath()).connected());
    }

    void pathLimit_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::addColumn<bool>("fits");
        QTest::newRow("107 bytes") << 107 << true;
        QTest::newRow("108 bytes") << 108 << false;
    }
    void pathLimit()
    {
        QFETCH(int, bytes);
        QFETCH(bool, fits);
        const QString prefix = m_dir.path() + "/";
        // Pads so the total is exact: e.g. a 20-byte prefix and 107 bytes give 85 x's plus the
        // 2-byte é.
        QString path = prefix + QString(bytes - prefix.toUtf8().size() - 2, 'x');
        path += QStringLiteral("é"); // two bytes: the limit counts UTF-8 bytes
        QCOMPARE(path.toUtf8().size(), bytes);
        HostControl host(path, token);
        // The row that fits must start without throwing; the other must throw a POSIX-domain
        // error, else the verify in the other branch fails.
        try {
            host.start();
            QVERIFY(fits);
        } catch (const DomainError &error) {
            QVERIFY(!fits);
            QCOMPARE(error.domain(), QString("POSIX"));
            QVERIFY2(error.description().startsWith("socket path too long: "),
                     qPrintable(error.description()));
        }
    }

    void refusals_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QString>("error");
        // The rows below show the order of checks: the token first, then the command, then the two
        // directories.
        const QByteArray tokenField = "\"token\":\"" + token.toUtf8() + "\"";
        QTest::newRow("no token") << QByteArray("{\"cmd\":\"status\"}\n") << "unauthorized";
        QTest::newRow("wrong token")
            << QByteArray("{\"token\":\"" + QByteArray(64, 'b') + "\",\"cmd\":\"status\"}\n")
            << "unauthorized";
        QTest::newRow("token not a string")
            << QByteArray("{\"token\":42,\"cmd\":\"status\"}\n") << "unauthorized";
        QTest::newRow("not JSON") << QByteArray("hello\n") << "unauthorized";
        QTest::newRow("JSON array")
            << QByteArray("[\"" + token.toUtf8() + "\"]\n") << "unauthorized";
        QTest::newRow("no command") << "{" + tokenField + "}\n"
                                    << "unknown command";
        QTest::newRow("stop first") << "{" + tokenField + ",\"cmd\":\"stop\"}\n"
                                    << "unknown command";
        QTest::newRow("command not a string") << "{" + tokenField + ",\"cmd\":1}\n"
                                              << "unknown command";
        QTest::newRow("no dirs") << "{" + tokenField + ",\"cmd\":\"start\"}\n"
                                 << "frames_dir and audio_dir are required";
        QTest::newRow("audio_dir not a string")
            << "{" + tokenField + ",\"cmd\":\"start\",\"frames_dir\":\"/tmp/f\",\"audio_dir\":1}\n"
            << "frames_dir and audio_dir are required";
    }
    void refusals()
    {
        QFETCH(QByteArray, first);
        QFETCH(QString, error);
        ControlClient client(socketPath());
        client.write(first);
        const std::optional<QJsonObject> reply = client.readLine();
        QVERIFY(reply);
        QCOMPARE(*reply, (QJsonObject {{"type", "error"}, {"error", error}}));
        // Every refusal closes the connection after its one reply.
        QVERIFY(client.closedByHost());
    }

    // The first line is capped before the token is even looked at.
    void aTooLongFirstLineIsRefused()
    {
        QByteArray first = "{\"token\":\"" + token.toUtf8() + "\",\"cmd\":\"status\",\"pad\":\"";
        // One byte over maxLine with no line feed, so the line is refused before it ends.
        first += QByteArray(int(HostControl::maxLine) + 1 - first.size(), 'x'); // no line feed
        ControlClient client(socketPath());
        client.write(first);
        QCOMPARE(client.readLine().value_or(QJsonObject()),
                 (QJsonObject {{"type", "error"}, {"error", "unauthorized"}}));
        QVERIFY(client.closedByHost());
    }

    void aTooLongLineDuringARecordingIsSkipped()
    {
        ControlClient client(socketPath());
        client.send(
            startLine("long", {{"screen", false}, {"audio", false}, {"microphone", false}}));
        QVERIFY(client.readUntil("started"));
        // An oversized stop line during a recording is dropped whole; it must not act as a stop.
        client.write("{\"cmd\":\"stop\",\"pad\":\"" + QByteArray(200 * 1024, 'x') + "\"}\n");
        // No reply within 300 ms.
        QVERIFY(!client.readLine(300)); // not taken for a stop, nor kept
        QCOMPARE(status().value("recording"), QJsonValue(true));
        client.send({{"cmd", "stop"}});
        QVERIFY(client.readUntil("done"));
    }

    // Whatever fails on a connection's thread ends that connection, never the application.
    void failuresOnTheConnectionThread_data()
    {
        QTest::addColumn<QString>("failing"); // factory, screen or audio stop
        QTest::addColumn<QJsonObject>("reply"); // the first line after "start"
        QTest::newRow("the recorder cannot be made")
            << "factory"
            << QJsonObject {{"type", "error"},
                            {"error", "the control connection failed: std::bad_alloc"}};
        QTest::newRow("the screen source fails")
            << "screen"
            << QJsonObject {{"type", "error"},
                            {"error", "screen source: Input/output error"},
                            {"fatal", true}};
        QTest::newRow("the audio capture fails to stop")
            << "audio stop"
            << QJsonObject {{"type", "done"},
                            {"verify",
                             QJsonObject {{"error",
                                           "the recording did not end cleanly: audio server: "
                                           "Input/output error"}}}};
    }

    void failuresOnTheConnectionThread()
    {
        QFETCH(QString, failing);
        QFETCH(QJsonObject, reply);
        // Replaces init's factory for this test; the failing column picks where the failure is
        // thrown.
        m_host->setRecorderFactory([this, failing](NativeRecorder::Options opts,
                                                   NativeRecorder::Emit sendLine) {
            if (failing == "factory")
                throw std::bad_alloc();
            NativeRecorder::SourceFactory screen = [this,
                                                    failing]() -> std::unique_ptr<ScreenSource> {
                if (failing == "screen")
                    throw std::system_error(EIO, std::generic_category(), "screen source");
                return std::make_unique<FakeScreenSource>(m_screen);
            };
            return std::make_shared<NativeRecorder>(
                std::move(opts), std::move(sendLine), screen,
                [](AudioSource::Device, AudioSource::Layout) {
                    return std::make_unique<FailingStopSource>();
                });
        });
        ControlClient client(socketPath());
        client.send(startLine("failing", {{"screen", false}, {"audio", false}}));
        // Here the recording starts, and the stop's failure shows up inside the done line's verify
        // object.
        if (failing == "audio stop") {
            QVERIFY(client.readUntil("started"));
            client.send({{"cmd", "stop"}});
            QVERIFY(client.readUntil("done"));
            // Its summary is all the summary there is.
            QCOMPARE(client.readLine(0), std::nullopt);
        } else {
            QCOMPARE(client.readLine().value_or(QJsonObject()), reply);
        }
        QVERIFY(client.closedByHost());
        // Polled, since the host may still be ending the recording when the connection closes.
        QTRY_COMPARE(status().value("recording"), QJsonValue(false));
    }

    // A pipeline that stops reading but stays alive: its recording ends, the next one starts.
    void aPeerThatStopsReadingEndsItsRecording()
    {
        // A write blocked for 300 ms gives up on the peer.
        m_host->setWriteTimeout(300ms);
        ControlClient client(socketPath());
        client.send(
            startLine("stall", {{"screen", false}, {"audio", false}, {"microphone", false}}));
        QVERIFY(client.readUntil("started"));
        const std::shared_ptr<NativeRecorder> recorder = m_recorder.lock();
        QVERIFY(recorder);
        std::atomic<bool> flooded = false;
        // 200 lines of about 64 K characters each, far more than a socket buffer holds, while the
        // client reads nothing.
        std::thread flood([&] {
            const QString padding(64 * 1024, 'x');
            for (int i = 0; i < 200; ++i)
                recorder->emitLine({{"type", "state"}, {"app", padding}});
            flooded = true;
        });
        // emitLine must return even though the peer reads nothing.
        QTRY_VERIFY_WITH_TIMEOUT(flooded, 5000); // the writer is never held for long
        flood.join();
        // The stalled peer's recording is ended, which frees the host for the next start.
        QTRY_COMPARE_WITH_TIMEOUT(status().value("recording"), QJsonValue(false), 5000);
        ControlClient next(socketPath());
        next.send(startLine("after", {{"screen", false}, {"audio", false}, {"microphone", false}}));
        QVERIFY(next.readUntil("started"));
    }

    // Quitting does not wait for a write that the peer does not take.
    void stopIsNotHeldByAStuckWrite()
    {
        ControlClient client(socketPath());
        client.send(
            startLine("stuck", {{"screen", false}, {"audio", false}, {"microphone", false}}));
        QVERIFY(client.readUntil("started"));
        const std::shared_ptr<NativeRecorder> recorder = m_recorder.lock();
        QVERIFY(recorder);
        // Counts the lines already handed over; with the default timeout, fewer than 200 after 500
        // ms means a write is blocked.
        std::atomic<int> sent = 0;
        std::thread flood([&] {
            const QString padding(64 * 1024, 'x');
            for (int i = 0; i < 200; ++i, ++sent)
                recorder->emitLine({{"type", "state"}, {"app", padding}});
        });
        QTest::qWait(500); // the socket's buffer is full and a write waits for the peer
        QVERIFY(sent < 200);
        QElapsedTimer clock;
        clock.start();
        m_host->stop();
        // Stopping must not wait for the blocked write to finish.
        QVERIFY2(clock.elapsed() < 2500, qPrintable(QString::number(clock.elapsed())));
        flood.join();
    }

    // Quitting ends a recording at once, without transcribing it, and leaves no narration.
    void stopEndsARecordingAndItsNarration()
    {
        // Both microphone and system capture get a source that writes one buffer at start, so both
        // files appear.
        m_host->setRecorderFactory(
            [this](NativeRecorder::Options opts, NativeRecorder::Emit sendLine) {
                auto recorder = std::make_shared<NativeRecorder>(
                    std::move(opts), std::move(sendLine),
                    [screen = m_screen] { return std::make_unique<FakeScreenSource>(screen); },
                    [](AudioSource::Device, AudioSource::Layout) {
                        return std::make_unique<OneBufferSource>();
                    });
                m_recorder = recorder;
                return recorder;
            });
        const QString audio = m_dir.filePath("quit/audio");
        ControlClient client(socketPath());
        client.send(startLine("quit", {{"screen", false}}));
        QVERIFY(client.readUntil("started"));
        QTRY_VERIFY(QFile::exists(audio + "/mic.caf") && QFile::exists(audio + "/system.caf"));

        QElapsedTimer clock;
        clock.start();
        m_host->stop();
        QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
        // The host holds no recorder after its stop.
        QVERIFY(m_recorder.expired());
        QCOMPARE(QDir(audio).entryList(QDir::Files), QStringList());
        QVERIFY(client.closedByHost());
    }

    // Narration left by a run that died before its stop goes when the next recording starts.
    void startDeletesNarrationLeftBehind()
    {
        const QString audio = m_dir.filePath("again/audio");
        QVERIFY(QDir().mkpath(audio));
        // Empty files, closed when each QFile leaves scope.
        for (const char *name : {"mic.caf", "system.caf"}) {
            QFile stale(audio + '/' + name);
            QVERIFY(stale.open(QIODevice::WriteOnly));
        }
        ControlClient client(socketPath());
        client.send(
            startLine("again", {{"screen", false}, {"audio", false}, {"microphone", false}}));
        QVERIFY(client.readUntil("started"));
        QCOMPARE(QDir(audio).entryList(QDir::Files), QStringList());
    }

    void closedWithoutALineGetsNoReply()
    {
        ControlClient client(socketPath());
        client.write("{\"token\":");
        // Ends the stream after half a line: no reply, just a close.
        client.finish();
        QVERIFY(client.closedByHost());
    }

    void statusWithoutRecording()
    {
        QCOMPARE(status(),
                 (QJsonObject {{"type", "status"},
                               {"recording", false},
                               {"frames", 0},
                               {"clicks", 0},
                               {"states", 0}}));
    }

    void startFailures_data()
    {
        QTest::addColumn<bool>("accessible");
        QTest::addColumn<bool>("monitors");
        QTest::addColumn<QJsonObject>("reply");
        QTest::newRow("screen not allowed")
            << false << true
            << QJsonObject {{"type", "error"},
                            {"error", "Screen Recording is not allowed for this copy of Velko AI"},
                            {"fatal", true},
                            {"permission", "screen"}};
        QTest::newRow("no monitor")
            << true << false
            << QJsonObject {{"type", "error"}, {"error", "no display to record"}, {"fatal", true}};
    }
    void startFailures()
    {
        QFETCH(bool, accessible);
        QFETCH(bool, monitors);
        QFETCH(QJsonObject, reply);
        // Both failures are checked before anything is recorded; the second half restores the
        // screen to show nothing lingers.
        m_screen->accessible = accessible;
        if (!monitors)
            m_screen->monitors.clear();
        ControlClient client(socketPath());
        client.send(startLine("failed"));
        QCOMPARE(client.readLine().value_or(QJsonObject()), reply);
        QVERIFY(client.closedByHost());
        // Nothing is left behind: the next start is accepted.
        m_screen->accessible = true;
        m_screen->monitors = {{"ONLY", QRect(0, 0, 640, 480), 1, true}};
        ControlClient next(socketPath());
        next.send(startLine("next"));
        QCOMPARE(next.readLine()->value("type").toString(), QString("started"));
    }

    void directoryThatCannotBeCreated()
    {
        // A regular file where a directory is needed, so frames_dir cannot be created beneath it.
        QFile blocker(m_dir.filePath("file"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        ControlClient client(socketPath());
        client.send({{"token", token},
                     {"cmd", "start"},
                     {"frames_dir", m_dir.filePath("file/frames")},
                     {"audio_dir", m_dir.filePath("audio")}});
        const QJsonObject reply = client.readLine().value_or(QJsonObject());
        QCOMPARE(reply.value("type").toString(), QString("error"));
        QVERIFY2(reply.value("error").toString().contains(m_dir.filePath("file")),
                 qPrintable(reply.value("error").toString()));
        QCOMPARE(reply.value("fatal"), QJsonValue(true));
        // A directory failure carries no permission field, unlike the refused-screen row.
        QVERIFY(!reply.contains("permission"));
    }

    void displayChoice_data()
    {
        QTest::addColumn<QJsonValue>("display");
        QTest::addColumn<QJsonValue>("reported");
        QTest::addColumn<QSize>("recorded");
        // An integer is echoed as sent; 2 picks the 1024×768 monitor, 0 and −3 fall to the first,
        // 5 to the last; a fraction or a string is read as absent and reported as 1.
        QTest::newRow("absent") << QJsonValue() << QJsonValue(1) << QSize(1280, 800);
        QTest::newRow("2") << QJsonValue(2) << QJsonValue(2) << QSize(1024, 768);
        QTest::newRow("0") << QJsonValue(0) << QJsonValue(0) << QSize(1280, 800);
        QTest::newRow("-3") << QJsonValue(-3) << QJsonValue(-3) << QSize(1280, 800);
        QTest::newRow("beyond the last") << QJsonValue(5) << QJsonValue(5) << QSize(1024, 768);
        QTest::newRow("2.5") << QJsonValue(2.5) << QJsonValue(1) << QSize(1280, 800);
        QTest::newRow("string") << QJsonValue("2") << QJsonValue(1) << QSize(1280, 800);
    }
    void displayChoice()
    {
        QFETCH(QJsonValue, display);
        QFETCH(QJsonValue, reported);
        QFETCH(QSize, recorded);
        // A non-boolean "yes" is still reported as microphone on.
        QJsonObject extra {{"audio", false}, {"microphone", "yes"}};
        if (!display.isUndefined())
            extra.insert("display", display);
        ControlClient client(socketPath());
        client.send(startLine(QTest::currentDataTag(), extra));
        const QJsonObject started = client.readLine().value_or(QJsonObject());
        QCOMPARE(started.value("type").toString(), QString("started"));
        QCOMPARE(started.value("display"), reported);
        QCOMPARE(started.value("audio"), QJsonValue(false));
        QCOMPARE(started.value("microphone"), QJsonValue(true));
        QCOMPARE(started.value("screen"), QJsonValue(true));
        const std::optional<QJsonObject> frame = client.readUntil("frame");
        QVERIFY(frame);
        QCOMPARE(jpegSize(frame->value("path").toString()), recorded);
        client.send({{"cmd", "stop"}});
        QVERIFY(client.readUntil("done"));
    }

    void recordingOverTheConnection()
    {
        // A 3840×2160 monitor is recorded as 1600×900: 3840 / 1600 = 2.4 and 2160 / 2.4 = 900.
        m_screen->monitors = {{"BIG", QRect(0, 0, 3840, 2160), 1, true}};
        ControlClient client(socketPath());
        // Two lines in one write: the start and a command that is ignored while recording.
        client.write(QJsonDocument(startLine("rec")).toJson(QJsonDocument::Compact) + "\n" +
                     "{\"cmd\":\"status\"}\n");
        const QJsonObject started = client.readLine().value_or(QJsonObject());
        QCOMPARE(started.value("type").toString(), QString("started"));
        const double t = started.value("t").toDouble();
        // t is wall-clock seconds since the epoch, checked to within 5 s.
        QVERIFY(qAbs(t - QDateTime::currentMSecsSinceEpoch() / 1000.0) < 5);

        const std::optional<QJsonObject> first = client.readUntil("frame");
        QVERIFY(first);
        const QString path = first->value("path").toString();
        QVERIFY(QDir::isAbsolutePath(path));
        QCOMPARE(QFileInfo(path).dir().path(), m_dir.filePath("rec/frames"));
        QVERIFY(QFileInfo(path).fileName().endsWith(".jpg"));
        // The file is named by milliseconds, e.g. 12345678.jpg gives 12345.678 s, which must match
        // the frame's t to the millisecond.
        const double named = QFileInfo(path).baseName().toDouble() / 1000;
        QVERIFY(qAbs(named - first->value("t").toDouble()) < 0.001);
        QCOMPARE(jpegSize(path), QSize(1600, 900));
        QCOMPARE(modeOf(path), mode_t(0600));
        QCOMPARE(modeOf(m_dir.filePath("rec/frames")), mode_t(0700));
        QCOMPARE(modeOf(m_dir.filePath("rec/audio")), mode_t(0700));

        // A second start from anywhere is refused; status sees the recording.
        ControlClient second(socketPath());
        second.send(startLine("other"));
        QCOMPARE(second.readLine()->value("error").toString(), QString("already recording"));
        QCOMPARE(status().value("recording"), QJsonValue(true));
        // Counts so far: only the first frame.
        QCOMPARE(status().value("frames"), QJsonValue(1));

        // An unchanged screen gives no frame, a changed one does.
        const int grabs = m_screen->grabs;
        // Three grabs of an unchanged screen produce no frame line.
        QTRY_VERIFY_WITH_TIMEOUT(m_screen->grabs >= grabs + 3, 3000);
        QVERIFY(!client.readLine(100));
        m_screen->colour = 0xffffffff;
        QVERIFY(client.readUntil("frame"));
        // A click or state change keeps the next sample even though nothing changed.
        const std::shared_ptr<NativeRecorder> recorder = m_recorder.lock();
        QVERIFY(recorder);
        // Run on the state queue; the next sample is kept even though the screen did not change.
        recorder->stateQueue().async([recorder] { recorder->forceNext(); });
        QVERIFY(client.readUntil("frame"));
        // After the forced frame, nothing more within 800 ms.
        QVERIFY(!client.readLine(800));

        client.send({{"cmd", "pause"}});
        client.send({{"token", token}, {"cmd", "stop"}});
        QList<QJsonObject> before;
        const std::optional<QJsonObject> done = client.readUntil("done", &before);
        QVERIFY(done);
        // Three frames: the first, the colour change and the forced one.
        QCOMPARE(done->value("verify").toObject(),
                 (QJsonObject {{"frames", 3},
                               {"clicks", 0},
                               {"states", 0},
                               {"speech", 0},
                               {"audio_enabled", true},
                               {"audio_engine", QJsonValue::Null},
                               {"transcription_local", true}}));
        QVERIFY(client.closedByHost());
        QCOMPARE(QDir(m_dir.filePath("rec/frames")).entryList(QDir::Files).size(), 3);
        QCOMPARE(status().value("recording"), QJsonValue(false));
    }

    // The screen shows the test's colour on the left half of the monitor, and one of our windows
    // lies over exactly that half (over the left edge too, on the second monitor): its clock may
    // tick, the frame neither shows it nor counts as changed.
    void ownWindowsAreCoveredBeforeTheComparison_data()
    {
        QTest::addColumn<int>("display");
        QTest::addColumn<QRect>("window");
        // Each window covers exactly the monitor's left half: 0 to 640 of 1280, and on the second
        // monitor, which starts at 1280, 1280 to 1792 of 1024.
        QTest::newRow("main display") << 1 << QRect(0, 0, 640, 800);
        QTest::newRow("second display, over its edge") << 2 << QRect(1100, 0, 692, 768);
    }

    void ownWindowsAreCoveredBeforeTheComparison()
    {
        QFETCH(int, display);
        QFETCH(QRect, window);
        OwnWindows &own = OwnWindows::shared();
        const quint64 key = own.newKey();
        own.set(key, window);
        ControlClient client(socketPath());
        client.send(
            startLine("own", {{"display", display}, {"audio", false}, {"microphone", false}}));
        const std::optional<QJsonObject> first = client.readUntil("frame");
        QVERIFY(first);
        const QImage frame(first->value("path").toString());
        QVERIFY(!frame.isNull());
        // Samples the middle of the covered half, which must be near grey 128 in red and blue, not
        // the screen's colour.
        const QColor covered = frame.pixelColor(frame.width() / 4, frame.height() / 2);
        QVERIFY2(qAbs(covered.red() - 128) < 6 && qAbs(covered.blue() - 128) < 6,
                 qPrintable(covered.name()));

        const int grabs = m_screen->grabs;
        m_screen->colour = 0xffffffff;
        // The colour change lies only under our window, so three grabs give no frame.
        QTRY_VERIFY_WITH_TIMEOUT(m_screen->grabs >= grabs + 3, 3000);
        QVERIFY(!client.readLine(300));

        // Uncovered, the changed colour becomes visible and gives a frame.
        own.remove(key);
        QVERIFY(client.readUntil("frame"));
        client.send({{"cmd", "stop"}});
        QVERIFY(client.readUntil("done"));
    }

    void lostDisplayIsReportedOnceAndInTheSummary_data()
    {
        QTest::addColumn<bool>("keepsLastPicture");
        QTest::newRow("grabs fail") << false;
        QTest::newRow("grabs give the last picture") << true;
    }

    void lostDisplayIsReportedOnceAndInTheSummary()
    {
        QFETCH(bool, keepsLastPicture);
        m_screen->keepsLastPicture = keepsLastPicture;
        ControlClient client(socketPath());
        client.send(startLine("lost", {{"audio", false}, {"microphone", false}}));
        QVERIFY(client.readUntil("frame"));
        m_screen->lost = true;
        const std::optional<QJsonObject> error = client.readUntil("error");
        QVERIFY(error);
        QCOMPARE(error->value("error").toString(), QString("the display went away"));
        QVERIFY(error->contains("t"));
        const int grabs = m_screen->grabs;
        // After the loss, 600 ms pass with no line and no further grab, while the recording stays
        // on.
        QVERIFY(!client.readLine(600)); // nothing more is grabbed or reported
        QCOMPARE(m_screen->grabs.load(), grabs);
        QCOMPARE(status().value("recording"), QJsonValue(true));
        client.send({{"cmd", "stop"}});
        const std::optional<QJsonObject> done = client.readUntil("done");
        QVERIFY(done);
        // The summary repeats the loss message and its time, taken from the error line's t.
        QCOMPARE(done->value("verify").toObject(),
                 (QJsonObject {{"frames", 1},
                               {"clicks", 0},
                               {"states", 0},
                               {"speech", 0},
                               {"audio_enabled", false},
                               {"audio_engine", QJsonValue::Null},
                               {"transcription_local", true},
                               {"error", "the display went away"},
                               {"screen_lost_at", error->value("t")}}));
    }

    void lateLinesNeverReachALaterConnection()
    {
        ControlClient client(socketPath());
        client.send(startLine("late", {{"screen", false}}));
        QVERIFY(client.readUntil("started"));
        // Kept alive past the done line, so it can emit once its connection is closed.
        const std::shared_ptr<NativeRecorder> recorder = m_recorder.lock();
        client.send({{"cmd", "stop"}});
        QVERIFY(client.readUntil("done"));
        QVERIFY(client.closedByHost());
        // The next connection is likely to get the closed one's descriptor number.
        ControlClient next(socketPath());
        QVERIFY(next.connected());
        QTest::qWait(100); // accepted by now
        // A late line from the ended recording; the next connection's first reply must still be
        // its own status.
        recorder->emitLine({{"type", "state"}, {"app", "late"}});
        next.send({{"token", token}, {"cmd", "status"}});
        QCOMPARE(next.readLine().value_or(QJsonObject()).value("type").toString(),
                 QString("status"));
    }

    void endOfStreamStopsTheRecording()
    {
        ControlClient client(socketPath());
        client.send(startLine("eos", {{"screen", false}, {"audio", false}, {"microphone", false}}));
        // The first reply is "started", with screen off as asked.
        QCOMPARE(client.readLine()->value("screen"), QJsonValue(false));
        // Ending the stream acts as a stop and yields the done line.
        client.finish();
        const std::optional<QJsonObject> done = client.readLine();
        QVERIFY(done);
        QCOMPARE(done->value("type").toString(), QString("done"));
        QCOMPARE(done->value("verify").toObject().value("frames"), QJsonValue(0));
        QCOMPARE(done->value("verify").toObject().value("audio_enabled"), QJsonValue(false));
        // With the screen off, nothing is grabbed and no frames directory is made, but the audio
        // directory is.
        QCOMPARE(m_screen->grabs.load(), 0);
        QVERIFY(!QFileInfo::exists(m_dir.filePath("eos/frames")));
        QVERIFY(QFileInfo(m_dir.filePath("eos/audio")).isDir());
        QTRY_COMPARE(status().value("recording"), QJsonValue(false));
    }
};

QTEST_GUILESS_MAIN(TestHostControl)
#include "tst_hostcontrol.moc"
