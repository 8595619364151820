/*
 * Records through NativeRecorder onto a small disk, with a fake one-monitor screen and an audio
 * source that the test feeds from a WAV fixture in real-time order. The disk is filled after the
 * first sentence, the screen changes twice, one second of audio is played, then the disk is freed
 * and the rest is played. The test then checks the speech timestamps, the single warning per lost
 * kind, the files on disk and the summary's counts. The recorder's lines are collected from its
 * callback under a mutex, and a type filter reads them.
 */
#include "capture/NativeRecorder.h"
#include "core/SpeechModel.h"
#include "support/FakeScreenSource.h"
#include "support/SmallDisk.h"
#include "support/TestPaths.h"

#include <QDir>
#include <QRegularExpression>
#include <QTest>

#include <mutex>

#include <sndfile.h>

namespace {

QString fixture(const QString &name)
{
    return TestPaths::source(QStringLiteral("tests/audio/fixtures/") + name);
}

// System audio that the test delivers itself, buffer by buffer, as the audio server would.
class FedAudioSource : public AudioSource
{
public:
    // Shared by the test, which delivers, and every source the recorder makes, which sets and
    // clears the receiver; the mutex keeps a delivery from racing a start or stop.
    struct Feed
    {
        std::mutex mutex;
        Receiver receiver;

        // A buffer delivered while no receiver is set is dropped.
        void deliver(AudioBuffer buffer)
        {
            std::lock_guard lock(mutex);
            if (receiver)
                receiver(std::move(buffer));
        }
    };

    explicit FedAudioSource(std::shared_ptr<Feed> feed)
        : m_feed(std::move(feed))
    { }

    // Returning no message means the start succeeded.
    std::optional<QString> start(Receiver receiver) override
    {
        std::lock_guard lock(m_feed->mutex);
        m_feed->receiver = std::move(receiver);
        return std::nullopt;
    }
    void stop() override
    {
        std::lock_guard lock(m_feed->mutex);
        m_feed->receiver = nullptr;
    }
    // 16 kHz mono 16-bit, matching the fixture's checked rate and each delivered buffer's declared
    // format.
    AudioFormat format() const override { return {AudioFormat::Sample::Int16, 16000, 1}; }

private:
    std::shared_ptr<Feed> m_feed;
};

} // namespace

class TestFullDisk : public QObject
{
    Q_OBJECT

private:
    // Guards m_lines, which the recorder's callback appends to while the test thread reads it.
    std::mutex m_mutex;
    QList<QJsonObject> m_lines;

    // Returns a copy taken under the lock, in arrival order, so callers may use it while lines
    // keep arriving.
    QList<QJsonObject> lines(const QString &type)
    {
        std::lock_guard lock(m_mutex);
        QList<QJsonObject> found;
        for (const QJsonObject &line : std::as_const(m_lines)) {
            if (line.value("type") == type)
                found.append(line);
        }
        return found;
    }

private slots:
    void initTestCase()
    {
        SpeechModel::setGrammarForTesting(fixture("sentences.gram"));
        QLocale::setDefault(QLocale("en_US"));
    }

    // The disk fills up between two spoken sentences and is cleared again: the frames and the
    // second of audio that could not be written are told once per kind and counted, and the
    // second sentence is still placed where it was spoken.
    void aDiskThatFillsMidRecording()
    {
        // A 2 MiB disk; the skip carries the reason it could not be made.
        SmallDisk disk(2 * 1024 * 1024);
        if (disk.error())
            QSKIP(qPrintable(*disk.error()));
        SF_INFO info {};
        SNDFILE *wav =
            sf_open(QFile::encodeName(fixture("two-sentences.wav")).constData(), SFM_READ, &info);
        QVERIFY(wav);
        QCOMPARE(info.samplerate, 16000);
        // Two bytes per mono 16-bit frame.
        QByteArray speech(qsizetype(info.frames) * 2, '\0');
        sf_readf_short(wav, reinterpret_cast<short *>(speech.data()), info.frames);
        sf_close(wav);

        auto screen = std::make_shared<FakeScreenSource::Screen>();
        screen->monitors = {{"ONLY", QRect(0, 0, 640, 480), 1, true}};
        auto feed = std::make_shared<FedAudioSource::Feed>();
        NativeRecorder recorder(
            {disk.filePath("frames"), disk.filePath("audio"), 1, true, false, true},
            [this](const QJsonObject &line) {
                std::lock_guard lock(m_mutex);
                m_lines.append(line);
            },
            [screen] { return std::make_unique<FakeScreenSource>(screen); },
            [feed](AudioSource::Device, AudioSource::Layout) {
                return std::make_unique<FedAudioSource>(feed);
            });
        recorder.start();
        // The first frame marks that recording is under way before any audio is heard.
        QTRY_COMPARE_WITH_TIMEOUT(lines("frame").size(), 1, 5000);

        // Buffers of a tenth of a second, arriving as they are heard.
        const qint64 piece = 1600;
        // Buffer timestamps are counted from here: each buffer is stamped with the time of its
        // last frame, e.g. frames 0 to 1600 get heardFrom + 0.1.
        const double heardFrom = NativeRecorder::now();
        // The last piece may be shorter: to − first caps it; draining afterwards makes the
        // recorder handle every buffer before the test goes on.
        const auto play = [&](qint64 from, qint64 to) {
            for (qint64 first = from; first < to; first += piece) {
                const qint64 frames = std::min(piece, to - first);
                feed->deliver({{AudioFormat::Sample::Int16, 16000, 1},
                               speech.mid(first * 2, frames * 2),
                               frames,
                               heardFrom + double(first + frames) / 16000});
            }
            recorder.audioQueue().drain();
        };
        // Waiting two grabs after the change makes sure a sample of the new colour was grabbed and
        // handled.
        const auto changeScreen = [&](QRgb colour) {
            screen->colour = colour;
            const int grabs = screen->grabs;
            // The sample after the change was taken and handled before the next is grabbed.
            QTRY_VERIFY_WITH_TIMEOUT(screen->grabs >= grabs + 2, 5000);
        };

        // The first sentence ends at 2.94 s, the second starts at 4.44 s.
        play(0, 3 * 16000 + 3200);
        // Filled before the screen changes, so both changed frames fail to be written.
        QVERIFY(disk.fill());
        changeScreen(0xffffffff);
        changeScreen(0xff000000);
        // Frames 51200 to 67200 are exactly 16000 frames, one second, which is the 1.0 s of system
        // audio reported lost.
        play(3 * 16000 + 3200, 4 * 16000 + 3200);
        // Freed before 4.44 s, so the second sentence is written in full.
        disk.free();
        play(4 * 16000 + 3200, qint64(info.frames));
        // White after black is a change, so this frame is written; it is the second one on disk.
        screen->colour = 0xffffffff;
        QTRY_COMPARE_WITH_TIMEOUT(lines("frame").size(), 2, 5000);
        const QJsonObject summary = recorder.stop();

        const QList<QJsonObject> spoken = lines("speech");
        QCOMPARE(spoken.size(), 2);
        const double first = spoken[0].value("t").toDouble();
        const double second = spoken[1].value("t").toDouble();
        // The first sentence is expected about half a second after audio began; 4.44 − 0.5 gives
        // the 3.94 s gap checked next.
        QVERIFY2(qAbs(first - (heardFrom + 0.5)) < 0.5, qPrintable(QString::number(first)));
        QVERIFY2(qAbs(second - first - 3.94) < 0.3, qPrintable(QString::number(second - first)));

        // One line for each kind of loss, however many there were.
        QList<QJsonObject> warnings = lines("warning");
        QCOMPARE(warnings.size(), 2);
        for (QJsonObject &warning : warnings) {
            // The times vary, so each is checked and then removed to allow an exact comparison.
            QVERIFY(warning.value("t").toDouble() >= heardFrom);
            warning.remove("t");
        }
        // The lost frame's file name is a number, so that warning is matched by pattern and
        // removed before the comparison.
        const QString frameWarning = warnings[0].value("warning").toString();
        const QRegularExpression lostFrame(
            "^could not write " + QRegularExpression::escape(disk.filePath("frames")) +
            "/\\d+\\.jpg: No space left on device — frames will be missing$");
        QVERIFY2(lostFrame.match(frameWarning).hasMatch(), qPrintable(frameWarning));
        warnings[0].remove("warning");
        QCOMPARE(warnings,
                 (QList<QJsonObject> {
                     {{"type", "warning"}, {"lost", "frames"}},
                     {{"type", "warning"},
                      {"lost", "system"},
                      {"warning",
                       "could not write " + disk.filePath("audio/system.caf") +
                           ": No space left on device — the system audio will have silent "
                           "gaps"}}}));
        // The frames that could not be written are counted, not reported as frames.
        QCOMPARE(QDir(disk.filePath("frames")).entryList(QDir::Files).size(), 2);
        QCOMPARE(summary.value("frames"), QJsonValue(2));
        QCOMPARE(summary.value("frames_lost"), QJsonValue(2));
        QCOMPARE(summary.value("audio_lost_seconds"), QJsonValue(QJsonObject {{"system", 1.0}}));
        QCOMPARE(summary.value("speech"), QJsonValue(2));
    }
};

QTEST_GUILESS_MAIN(TestFullDisk)
#include "tst_fulldisk.moc"
