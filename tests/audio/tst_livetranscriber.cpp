#include "capture/AudioSink.h"
#include "capture/CpuBudget.h"
#include "capture/LiveTranscriber.h"
#include "core/SpeechModel.h"
#include "support/TestPaths.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointF>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include <samplerate.h>
#include <sndfile.h>
#include <sys/resource.h>

namespace {

using Sample = AudioFormat::Sample;

// How the decoding thread meets the audio.
enum class Pace {
    Live, // it keeps up: every buffer is taken from the sink as it comes
    ReadBack, // the hand-off takes nothing: all of it is read back from the file as it grows
    Mixed, // a small hand-off that overflows: buffers and read-back pieces alternate
    AtStop, // no thread: everything is decoded at the stop
};

struct Audio
{
    std::vector<float> samples; // interleaved
    int rate = 0;
    int channels = 0;
};

Audio readFixture(const QString &name)
{
    Audio audio;
    SF_INFO info {};
    SNDFILE *file =
        sf_open(QFile::encodeName(TestPaths::source(QStringLiteral("tests/audio/fixtures/")) + name)
                    .constData(),
                SFM_READ, &info);
    if (!file)
        return audio;
    audio.rate = info.samplerate;
    audio.channels = info.channels;
    audio.samples.resize(size_t(info.frames) * size_t(info.channels));
    sf_readf_float(file, audio.samples.data(), info.frames);
    sf_close(file);
    return audio;
}

// Mono audio at another rate, in one or two channels: what a microphone may deliver.
Audio convert(const Audio &mono, int rate, int channels)
{
    Audio out {{}, rate, channels};
    std::vector<float> resampled(size_t(double(mono.samples.size()) * rate / mono.rate) + 64);
    SRC_DATA data {};
    data.data_in = mono.samples.data();
    data.input_frames = long(mono.samples.size());
    data.data_out = resampled.data();
    data.output_frames = long(resampled.size());
    data.src_ratio = double(rate) / mono.rate;
    src_simple(&data, SRC_SINC_FASTEST, 1);
    for (long i = 0; i < data.output_frames_gen; ++i) {
        for (int c = 0; c < channels; ++c)
            out.samples.push_back(resampled[size_t(i)] * (c == 0 ? 1.0f : 0.5f));
    }
    return out;
}

QByteArray encode(const float *samples, size_t count, Sample sample)
{
    QByteArray data;
    for (size_t i = 0; i < count; ++i) {
        const double x = std::clamp(double(samples[i]), -1.0, 1.0);
        if (sample == Sample::Int16) {
            const auto value = int16_t(std::lround(x * 32767));
            data.append(reinterpret_cast<const char *>(&value), sizeof value);
        } else if (sample == Sample::Int32) {
            const auto value = int32_t(std::llround(x * 2147483647.0));
            data.append(reinterpret_cast<const char *>(&value), sizeof value);
        } else {
            const auto value = float(x);
            data.append(reinterpret_cast<const char *>(&value), sizeof value);
        }
    }
    return data;
}

// A grammar of any sequence of the test sentences' words: a piece of speech cut in mid-sentence
// still decodes.
QString writeWordsGrammar(const QTemporaryDir &dir)
{
    QFile sentences(TestPaths::source(QStringLiteral("tests/audio/fixtures/sentences.txt")));
    if (!sentences.open(QIODevice::ReadOnly))
        return {};
    QStringList vocabulary = QString::fromUtf8(sentences.readAll())
                                 .split(QRegularExpression("\\s+"), Qt::SkipEmptyParts);
    vocabulary.removeDuplicates();
    QFile grammar(dir.filePath("words.gram"));
    if (!grammar.open(QIODevice::WriteOnly))
        return {};
    grammar.write("#JSGF V1.0;\ngrammar words;\npublic <words> = ( " +
                  vocabulary.join(" | ").toUtf8() + " )+;\n");
    return grammar.fileName();
}

bool waitFor(const std::function<bool()> &condition, int ms)
{
    for (int waited = 0; waited < ms; waited += 20) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

QStringList texts(const QList<Transcriber::Utterance> &utterances)
{
    QStringList out;
    for (const Transcriber::Utterance &utterance : utterances)
        out.append(QStringLiteral("%1 %2").arg(utterance.offset, 0, 'f', 6).arg(utterance.text));
    return out;
}

} // namespace

Q_DECLARE_METATYPE(Sample)
Q_DECLARE_METATYPE(Pace)

class TstLiveTranscriber : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY2(SpeechModel::installed(), "the speech model is not installed");
        QVERIFY(m_dir.isValid());
        m_wordsGrammar = writeWordsGrammar(m_dir);
        QVERIFY(!m_wordsGrammar.isEmpty());
    }

    void cleanup() { SpeechModel::setGrammarForTesting({}); }

    // The words of a file decoded while it was written are those of the file decoded at the
    // end: same texts, same times, whatever the format, the buffers and the pace.
    void sameWordsAsTheFile_data()
    {
        QTest::addColumn<QString>("fixture"); // "long": the sentences twice, 47 s without pause
        QTest::addColumn<int>("rate"); // 0: the fixture's own
        QTest::addColumn<int>("channels");
        QTest::addColumn<Sample>("sample");
        QTest::addColumn<int>("bufferFrames");
        QTest::addColumn<Pace>("pace");
        QTest::addColumn<QString>("grammar"); // "sentences", "words" or empty for the model's

        QTest::newRow("16 kHz mono, live, general model")
            << "two-sentences.wav" << 0 << 1 << Sample::Int16 << 1600 << Pace::Live << QString();
        QTest::newRow("16 kHz mono, read back as the file grows")
            << "two-sentences.wav" << 0 << 1 << Sample::Int16 << 1600 << Pace::ReadBack
            << "sentences";
        QTest::newRow("16 kHz mono, all at the stop")
            << "two-sentences.wav" << 0 << 1 << Sample::Int16 << 1000 << Pace::AtStop
            << "sentences";
        QTest::newRow("buffers larger than a decoding block")
            << "two-sentences.wav" << 0 << 1 << Sample::Int16 << 10000 << Pace::Mixed
            << "sentences";
        QTest::newRow("22 kHz stereo, odd buffers, general model")
            << "sentence-22k-stereo.wav" << 0 << 2 << Sample::Int16 << 441 << Pace::Mixed
            << QString();
        QTest::newRow("48 kHz stereo floats, general model")
            << "two-sentences.wav" << 48000 << 2 << Sample::Float32 << 480 << Pace::Live
            << QString();
        QTest::newRow("44.1 kHz 32-bit integers")
            << "sentence-01.wav" << 44100 << 1 << Sample::Int32 << 4410 << Pace::Mixed
            << "sentences";
        QTest::newRow("speech without a pause is cut into pieces")
            << "long" << 0 << 1 << Sample::Int16 << 1600 << Pace::Mixed << "words";
        QTest::newRow("silence") << "silence" << 0 << 1 << Sample::Int16 << 1600 << Pace::Live
                                 << "sentences";
        // An output that plays nothing gives exact zeros; the decoder comes with the first sound
        // and must hear the silence before it all the same.
        QTest::newRow("silence before the first sound, general model")
            << "silence, then two-sentences.wav" << 0 << 1 << Sample::Int16 << 1600 << Pace::Live
            << QString();
        QTest::newRow("silence before the first sound, read back")
            << "silence, then two-sentences.wav" << 0 << 1 << Sample::Int16 << 1600 << Pace::Mixed
            << "sentences";
    }

    void sameWordsAsTheFile()
    {
        QFETCH(QString, fixture);
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(Sample, sample);
        QFETCH(int, bufferFrames);
        QFETCH(Pace, pace);
        QFETCH(QString, grammar);

        if (grammar == "sentences")
            SpeechModel::setGrammarForTesting(
                TestPaths::source(QStringLiteral("tests/audio/fixtures/sentences.gram")));
        else if (grammar == "words")
            SpeechModel::setGrammarForTesting(m_wordsGrammar);

        Audio audio;
        if (fixture == "silence") {
            audio = {std::vector<float>(16000 * 3), 16000, 1};
        } else if (fixture == "long") {
            audio = {{}, 16000, 1};
            for (int round = 0; round < 2; ++round) {
                for (int i = 1; i <= 10; ++i) {
                    const Audio sentence =
                        readFixture(QStringLiteral("sentence-%1.wav").arg(i, 2, 10, QChar('0')));
                    audio.samples.insert(audio.samples.end(), sentence.samples.begin(),
                                         sentence.samples.end());
                }
            }
        } else if (fixture.startsWith("silence, then ")) {
            audio = readFixture(fixture.mid(14));
            audio.samples.insert(audio.samples.begin(), size_t(audio.rate) * 5, 0.0f);
        } else {
            audio = readFixture(fixture);
        }
        QVERIFY(!audio.samples.empty());
        if (rate)
            audio = convert(audio, rate, channels);
        QCOMPARE(audio.channels, channels);

        QTemporaryDir dir;
        const QLocale locale("en_US");
        LiveTranscriber::Options options;
        // The budget is for a recording in real time; this audio comes at once. The low priority
        // yields to the user's work, here to the other tests; twoFilesAtLowPriority checks it.
        options.cpuShare = 1;
        options.niceness = 0;
        if (pace == Pace::Live)
            options.handOffBytes = 64 * 1024 * 1024;
        else if (pace == Pace::ReadBack)
            options.handOffBytes = 0;
        else if (pace == Pace::Mixed)
            options.handOffBytes = qsizetype(bufferFrames) * 3 * channels * 4;
        LiveTranscriber live(locale, options);
        AudioSink sink(dir.filePath("mic.caf"));
        live.follow(sink);
        if (pace != Pace::AtStop)
            live.start();

        const AudioFormat format {sample, audio.rate, audio.channels};
        const size_t frames = audio.samples.size() / size_t(channels);
        for (size_t at = 0; at < frames; at += size_t(bufferFrames)) {
            const size_t count = std::min(size_t(bufferFrames), frames - at);
            AudioBuffer buffer {format,
                                encode(audio.samples.data() + at * size_t(channels),
                                       count * size_t(channels), sample),
                                qint64(count), 1000.0 + double(at) / audio.rate};
            sink.append(buffer);
        }
        if (pace == Pace::Live || pace == Pace::ReadBack) {
            // Decoded while the file is still open: read back, that needs the header to follow.
            QVERIFY(waitFor([&] { return live.decodedFrames() == qint64(frames); }, 60000));
        }
        if (pace == Pace::ReadBack)
            QCOMPARE(live.framesReadBack(), qint64(frames));
        if (pace == Pace::Live)
            QCOMPARE(live.framesReadBack(), qint64(0));
        sink.close();
        live.finish();
        if (pace == Pace::Mixed)
            QVERIFY(live.framesReadBack() > 0 && live.framesReadBack() < qint64(frames));

        const Transcriber::Outcome reference = Transcriber::transcribe(sink.path(), locale);
        QVERIFY2(!reference.error, qPrintable(reference.error.value_or(QString())));
        QCOMPARE(reference.utterances.isEmpty(), fixture == "silence");
        // Without the file, only the words decoded live can answer.
        QVERIFY(QFile::remove(sink.path()));
        const Transcriber::Outcome heard = live.transcribe(sink, locale);
        QVERIFY2(!heard.error, qPrintable(heard.error.value_or(QString())));
        QCOMPARE(heard.engine, QStringLiteral("PocketSphinx"));
        QVERIFY(heard.onDevice);
        QCOMPARE(texts(heard.utterances), texts(reference.utterances));
        for (qsizetype i = 0; i < heard.utterances.size(); ++i)
            QCOMPARE(heard.utterances[i].offset, reference.utterances[i].offset);
    }

    // Two files at once, each with its own words, and the decoding thread at low priority while
    // the process keeps its own.
    void twoFilesAtLowPriority()
    {
        SpeechModel::setGrammarForTesting(
            TestPaths::source(QStringLiteral("tests/audio/fixtures/sentences.gram")));
        QTemporaryDir dir;
        const QLocale locale("en_US");
        LiveTranscriber live(locale, {.niceness = 10, .cpuShare = 1});
        AudioSink mic(dir.filePath("mic.caf"));
        AudioSink system(dir.filePath("system.caf"));
        live.follow(mic);
        live.follow(system);
        live.start();
        const int ownNice = getpriority(PRIO_PROCESS, 0);
        QVERIFY(waitFor([&] { return threadNice("velko.audio.spe").has_value(); }, 5000));
        QCOMPARE(*threadNice("velko.audio.spe"), std::min(ownNice + 10, 19));
        QCOMPARE(getpriority(PRIO_PROCESS, 0), ownNice);

        const struct
        {
            AudioSink *sink;
            const char *fixture;
        } feeds[] = {{&mic, "sentence-04.wav"}, {&system, "sentence-07.wav"}};
        for (const auto &feed : feeds) {
            const Audio audio = readFixture(feed.fixture);
            const QByteArray data =
                encode(audio.samples.data(), audio.samples.size(), Sample::Int16);
            feed.sink->append({{Sample::Int16, 16000, 1}, data, qint64(audio.samples.size()), 1.0});
            feed.sink->close();
        }
        live.finish();
        QCOMPARE(texts(live.transcribe(mic, locale).utterances).join(""),
                 texts(Transcriber::transcribe(mic.path(), locale).utterances).join(""));
        QVERIFY(live.transcribe(mic, locale).utterances.value(0).text.startsWith("click the blue"));
        QVERIFY(live.transcribe(system, locale).utterances.value(0).text.startsWith("type the"));
    }

    // Below a whole core the thread pauses to keep to its share while audio waits, and what it
    // left is decoded at the stop: the words are still those of the file.
    void keepsToItsShare()
    {
        QTemporaryDir dir;
        const QLocale locale("en_US");
        const double share = 0.2;
        const double burst = 0.1;
        LiveTranscriber live(locale,
                             {.niceness = 0,
                              .cpuShare = share,
                              .cpuBurst = burst,
                              .handOffBytes = 64 * 1024 * 1024});
        AudioSink sink(dir.filePath("mic.caf"));
        live.follow(sink);
        live.start();
        // With the general model: more than the budget allows in the time waited.
        const Audio speech = readFixture("two-sentences.wav");
        QVERIFY(!speech.samples.empty());
        // Buffers of a tenth of a second, as a microphone delivers them: the thread checks its
        // budget after each.
        const qint64 frames = qint64(speech.samples.size());
        for (qint64 at = 0; at < frames; at += 1600) {
            const qint64 count = std::min<qint64>(1600, frames - at);
            sink.append({{Sample::Int16, 16000, 1},
                         encode(speech.samples.data() + at, size_t(count), Sample::Int16),
                         count,
                         double(at) / 16000});
        }
        QElapsedTimer wall;
        wall.start();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const double used = live.threadCpuSeconds();
        const double allowed = share * double(wall.elapsed()) / 1000 + burst;
        // One piece of audio may run past the budget before the pause.
        QVERIFY2(
            used < allowed + 0.15,
            qPrintable(QStringLiteral("%1 CPU seconds in %2 ms").arg(used).arg(wall.elapsed())));
        QVERIFY(live.decodedFrames() > 0);
        QVERIFY(live.decodedFrames() < frames);
        sink.close();
        live.finish();
        QCOMPARE(live.decodedFrames(), frames);
        QCOMPARE(texts(live.transcribe(sink, locale).utterances),
                 texts(Transcriber::transcribe(sink.path(), locale).utterances));
    }

    // A cancelled recording (the application quits) leaves its audio undecoded: the decoding
    // ends at its next piece, live or at the stop, and says so.
    void cancelStopsAtOnce_data()
    {
        QTest::addColumn<bool>("thread");
        QTest::newRow("while recording") << true;
        QTest::newRow("at the stop") << false;
    }

    void cancelStopsAtOnce()
    {
        QFETCH(bool, thread);
        QTemporaryDir dir;
        const QLocale locale("en_US");
        LiveTranscriber live(locale,
                             {.niceness = 0, .cpuShare = 1, .handOffBytes = 64 * 1024 * 1024});
        AudioSink sink(dir.filePath("mic.caf"));
        live.follow(sink);
        if (thread)
            live.start();
        // Two minutes of speech with the general model: far more than a moment's decoding.
        const Audio sentence = readFixture("two-sentences.wav");
        const QByteArray data =
            encode(sentence.samples.data(), sentence.samples.size(), Sample::Int16);
        qint64 frames = 0;
        while (frames < 120 * 16000) {
            sink.append({{Sample::Int16, 16000, 1}, data, qint64(sentence.samples.size()), 1.0});
            frames += qint64(sentence.samples.size());
        }
        sink.close();
        std::thread canceller([&live] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            live.cancel();
        });
        if (!thread)
            live.finish();
        canceller.join();
        live.finish();
        QVERIFY2(live.decodedFrames() < frames / 2,
                 qPrintable(QString::number(live.decodedFrames())));
        const Transcriber::Outcome outcome = live.transcribe(sink, locale);
        QCOMPARE(outcome.error.value_or(QString()), QStringLiteral("transcription cancelled"));
        QVERIFY(outcome.utterances.isEmpty());
    }

    void budget_data()
    {
        QTest::addColumn<QList<QPointF>>("steps"); // (thread CPU, wall) seconds
        QTest::addColumn<QList<double>>("pauses");

        // Share 0.3 of a core, 1 CPU second ahead at most.
        QTest::newRow("within its share")
            << QList<QPointF> {{0, 0}, {0.3, 1}, {0.6, 2}} << QList<double> {0, 0, 0};
        QTest::newRow("a burst is allowed")
            << QList<QPointF> {{0, 0}, {1.0, 0.1}} << QList<double> {0, 0};
        QTest::newRow("beyond the burst it pauses until even")
            << QList<QPointF> {{0, 0}, {1.6, 1}, {1.6, 3}} << QList<double> {0, 2, 0};
        QTest::newRow("idle time buys no more than the burst")
            << QList<QPointF> {{0, 0}, {0, 100}, {1.6, 101}} << QList<double> {0, 0, 2};
    }

    void budget()
    {
        QFETCH(QList<QPointF>, steps);
        QFETCH(QList<double>, pauses);
        CpuBudget budget(0.3, 1.0);
        for (qsizetype i = 0; i < steps.size(); ++i)
            QVERIFY2(qAbs(budget.pauseAfter(steps[i].x(), steps[i].y()) - pauses[i]) < 1e-9,
                     qPrintable(QString::number(i)));
    }

private:
    static std::optional<int> threadNice(const QString &name)
    {
        const QDir tasks("/proc/self/task");
        for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile comm(tasks.filePath(task + "/comm"));
            if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name.toUtf8())
                continue;
            return getpriority(PRIO_PROCESS, id_t(task.toInt()));
        }
        return std::nullopt;
    }

    QTemporaryDir m_dir;
    QString m_wordsGrammar;
};

QTEST_GUILESS_MAIN(TstLiveTranscriber)
#include "tst_livetranscriber.moc"
