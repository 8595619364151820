/*
 * Checks audio capture against a live audio server. Each capture row starts an AudioSource, plays
 * a WAV fixture with paplay into a named device, then stops it and inspects every buffer the
 * callback collected under a mutex. The expected format comes either as fixed text or from pactl's
 * listing, and describe renders the source's AudioFormat as the same text so the two can be
 * compared. The last two tests query microphone availability, once against the running server and
 * once with PULSE_SERVER pointed at a socket that does not exist.
 */
#include "platform/AudioSource.h"
#include "support/TestPaths.h"

#include <QProcess>
#include <QTest>

#include <cmath>
#include <mutex>

Q_DECLARE_METATYPE(AudioSource::Device)
Q_DECLARE_METATYPE(AudioSource::Layout)

namespace {

// The source format as the audio server lists it ("s16le 2ch 44100Hz").
QString listedFormat(const QString &source)
{
    QProcess pactl;
    pactl.start("pactl", {"list", "short", "sources"});
    // Output is read after at most 5 s whether or not pactl finished; empty output yields an empty
    // string, which never equals a describe result.
    pactl.waitForFinished(5000);
    for (const QString &line : QString::fromUtf8(pactl.readAllStandardOutput()).split('\n')) {
        // Fields are tab-separated, with the source name second and its sample spec fourth; short
        // lines, such as the trailing empty one, are skipped.
        const QStringList fields = line.split('\t');
        if (fields.size() > 3 && fields[1] == source)
            return fields[3];
    }
    return {};
}

QString describe(const AudioFormat &format)
{
    // Any sample type other than the two integer ones is named float32le, so Int16, 1 channel,
    // 16000 Hz reads "s16le 1ch 16000Hz".
    const char *sample = format.sample == AudioFormat::Sample::Int16 ? "s16le"
        : format.sample == AudioFormat::Sample::Int32                ? "s32le"
                                                                     : "float32le";
    return QStringLiteral("%1 %2ch %3Hz").arg(sample).arg(format.channels).arg(format.sampleRate);
}

double rms(const QList<AudioBuffer> &buffers)
{
    // Root mean square over all interleaved samples, with integers scaled to about -1..1: an Int16
    // sample of 16384 adds 0.5 squared, 0.25, to the sum.
    double sum = 0;
    qint64 count = 0;
    for (const AudioBuffer &buffer : buffers) {
        const qint64 samples = buffer.frames * buffer.format.channels;
        for (qint64 i = 0; i < samples; ++i) {
            double v = 0;
            if (buffer.format.sample == AudioFormat::Sample::Int16)
                v = reinterpret_cast<const int16_t *>(buffer.data.constData())[i] / 32768.0;
            else if (buffer.format.sample == AudioFormat::Sample::Int32)
                v = reinterpret_cast<const int32_t *>(buffer.data.constData())[i] / 2147483648.0;
            else
                v = reinterpret_cast<const float *>(buffer.data.constData())[i];
            sum += v * v;
        }
        count += samples;
    }
    // With no samples the level is 0, which fails the > 0.01 check instead of dividing by zero.
    return count ? std::sqrt(sum / double(count)) : 0;
}

} // namespace

class TstPulseAudio : public QObject
{
    Q_OBJECT

private slots:
    void capture_data()
    {
        QTest::addColumn<AudioSource::Device>("device");
        QTest::addColumn<AudioSource::Layout>("layout");
        QTest::addColumn<QString>("playInto");
        QTest::addColumn<QString>("format");

        QTest::newRow("system audio for speech")
            << AudioSource::Device::SystemAudio << AudioSource::Layout::Speech << "velko_null"
            << "s16le 1ch 16000Hz";
        QTest::newRow("microphone as it comes")
            << AudioSource::Device::Microphone << AudioSource::Layout::Native << "velko_mic_feed"
            << listedFormat("velko_mic");
        QTest::newRow("microphone for speech")
            << AudioSource::Device::Microphone << AudioSource::Layout::Speech << "velko_mic_feed"
            << "s16le 1ch 16000Hz";
    }

    void capture()
    {
        QFETCH(AudioSource::Device, device);
        QFETCH(AudioSource::Layout, layout);
        QFETCH(QString, playInto);
        QFETCH(QString, format);

        std::mutex mutex;
        QList<AudioBuffer> buffers;
        auto source = AudioSource::create(device, layout);
        const auto error = source->start([&](AudioBuffer buffer) {
            std::lock_guard lock(mutex);
            buffers.append(std::move(buffer));
        });
        QVERIFY2(!error, qPrintable(error.value_or(QString())));
        // Checked before anything plays: Speech must give 16 kHz mono 16-bit, and Native whatever
        // pactl lists for velko_mic.
        QCOMPARE(describe(source->format()), format);

        QProcess player;
        player.start("paplay",
                     {"--device=" + playInto,
                      TestPaths::source(QStringLiteral("tests/audio/fixtures/sentence-01.wav"))});
        QVERIFY(player.waitForFinished(15000));
        QCOMPARE(player.exitCode(), 0);
        // Lets buffers still in flight after playback reach the callback before stop().
        QTest::qWait(300);
        source->stop();

        // Released before the second wait so that a late callback could still append and be
        // counted.
        std::unique_lock lock(mutex);
        const qsizetype delivered = buffers.size();
        qint64 frames = 0;
        double lastArrival = 0;
        for (const AudioBuffer &buffer : buffers) {
            QCOMPARE(buffer.format, source->format());
            QCOMPARE(buffer.data.size(), buffer.frames * buffer.format.bytesPerFrame());
            QVERIFY(buffer.arrival >= lastArrival);
            lastArrival = buffer.arrival;
            frames += buffer.frames;
        }
        // The sentence lasts 2.4 s; it was heard, not just silence.
        QVERIFY2(frames >= 2.4 * source->format().sampleRate, qPrintable(QString::number(frames)));
        QVERIFY2(rms(buffers) > 0.01, qPrintable(QString::number(rms(buffers))));
        // Arrival is compared with wall-clock seconds since the epoch, so it must be on that clock
        // and within 2 s of now.
        QVERIFY(std::abs(lastArrival - QDateTime::currentMSecsSinceEpoch() / 1000.0) < 2);

        // Nothing arrives after stop().
        lock.unlock();
        QTest::qWait(300);
        lock.lock();
        QCOMPARE(buffers.size(), delivered);
    }

    void availability()
    {
        QCOMPARE(AudioSource::microphoneAvailability(), AudioSource::Availability::Ready);
    }

    void noServer()
    {
        const QByteArray server = qgetenv("PULSE_SERVER");
        // The override covers only microphoneAvailability, create and start, and is restored
        // before any assertion, since a failing QCOMPARE returns early and would leave the bad
        // server set.
        qputenv("PULSE_SERVER", "unix:/nonexistent/pulse.sock");
        const auto availability = AudioSource::microphoneAvailability();
        auto source =
            AudioSource::create(AudioSource::Device::SystemAudio, AudioSource::Layout::Speech);
        const auto error = source->start([](AudioBuffer) {});
        qputenv("PULSE_SERVER", server);

        QCOMPARE(availability, AudioSource::Availability::NoServer);
        QVERIFY(error);
        QVERIFY2(error->startsWith("could not connect to the audio server: "), qPrintable(*error));
    }
};

QTEST_GUILESS_MAIN(TstPulseAudio)
#include "tst_pulseaudio.moc"
