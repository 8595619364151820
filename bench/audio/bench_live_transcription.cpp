// Narration transcribed while it is recorded: how long the stop waits for it, what the decoding
// costs while recording, and whether its words are those of decoding the files at the stop.
//
// bench_live_transcription [--minutes 1,10,30] [--both-minutes 2] [--speed 1]
//
// A recorder with the screen off records narration through its real audio path (sinks, files,
// decoding thread, speech lines) from sources that play LibriVox sentences (the speech library's
// test data, package pocketsphinx-testdata) one after another with a second of silence between
// them: the microphone as the audio server gives it by default, 44.1 kHz stereo 16-bit, and the
// system audio at 16 kHz mono, silent. A last recording has narration on both. The sources play
// in real time unless --speed says otherwise; each also keeps a copy of what it played.
// For each recording it prints:
// - stop → done: the seconds stop() takes to return the summary (goal: at most 10 s), and, as
//   before, the seconds decoding both copies at the stop takes;
// - the decoding thread's own CPU time over the recording's wall time (budget: 30 % of one core),
//   read from the thread's own counters, as other programs may load the machine;
// - word recall against the LibriVox transcription, for the speech lines and for the copies
//   decoded at the stop, and whether both gave the same words.
#include "capture/NativeRecorder.h"
#include "capture/Transcriber.h"
#include "platform/WallClock.h"

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <samplerate.h>
#include <sndfile.h>
#include <unistd.h>

namespace {

const QString librivox = QStringLiteral("/usr/share/pocketsphinx/test/data/librivox");

struct Clip
{
    std::vector<float> samples; // 16 kHz mono, a second of silence at the end
    QStringList words;
};

std::vector<Clip> loadClips()
{
    std::vector<Clip> clips;
    QFile transcription(librivox + QStringLiteral("/transcription"));
    if (!transcription.open(QIODevice::ReadOnly))
        return clips;
    for (const QString &line : QString::fromUtf8(transcription.readAll()).split(u'\n')) {
        // "<s> words </s> (file id)"
        const qsizetype open = line.lastIndexOf(u'(');
        if (open < 0)
            continue;
        const QString id = line.mid(open + 1).chopped(1).trimmed();
        QStringList words = line.left(open).split(u' ', Qt::SkipEmptyParts);
        words.removeAll(QStringLiteral("<s>"));
        words.removeAll(QStringLiteral("</s>"));
        SF_INFO info {};
        SNDFILE *file = sf_open(QFile::encodeName(librivox + u'/' + id + QStringLiteral(".wav")),
                                SFM_READ, &info);
        if (!file || info.samplerate != 16000 || info.channels != 1)
            return {};
        Clip clip {std::vector<float>(size_t(info.frames)), words};
        sf_readf_float(file, clip.samples.data(), info.frames);
        sf_close(file);
        clip.samples.insert(clip.samples.end(), 16000, 0.0f);
        clips.push_back(std::move(clip));
    }
    return clips;
}

// The narration in a device's format, as its interleaved bytes.
QByteArray render(const std::vector<float> &mono16k, const AudioFormat &format)
{
    std::vector<float> resampled = mono16k;
    if (format.sampleRate != 16000) {
        resampled.resize(size_t(double(mono16k.size()) * format.sampleRate / 16000) + 64);
        SRC_DATA data {};
        data.data_in = mono16k.data();
        data.input_frames = long(mono16k.size());
        data.data_out = resampled.data();
        data.output_frames = long(resampled.size());
        data.src_ratio = double(format.sampleRate) / 16000;
        src_simple(&data, SRC_SINC_MEDIUM_QUALITY, 1);
        resampled.resize(size_t(data.output_frames_gen));
    }
    QByteArray bytes;
    bytes.reserve(qsizetype(resampled.size()) * format.bytesPerFrame());
    for (const float sample : resampled) {
        const auto value = int16_t(std::lround(std::clamp(sample, -1.0f, 1.0f) * 32767));
        for (int c = 0; c < format.channels; ++c)
            bytes.append(reinterpret_cast<const char *>(&value), sizeof value);
    }
    return bytes;
}

// Plays clips in turn, or silence, in 100 ms buffers, and keeps a copy of what it played.
class NarrationSource : public AudioSource
{
public:
    NarrationSource(std::vector<QByteArray> clips, AudioFormat format, qint64 frames, double speed,
                    QString copy)
        : m_clips(std::move(clips))
        , m_format(format)
        , m_frames(frames)
        , m_speed(speed)
        , m_copy(std::move(copy))
    { }
    ~NarrationSource() override { stop(); }

    std::optional<QString> start(Receiver receiver) override
    {
        m_thread = std::thread([this, receiver = std::move(receiver)] { play(receiver); });
        return std::nullopt;
    }
    void stop() override
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    AudioFormat format() const override { return m_format; }
    bool finished() const { return m_finished; }

private:
    void play(const Receiver &receiver)
    {
        SF_INFO info {};
        info.samplerate = m_format.sampleRate;
        info.channels = m_format.channels;
        info.format = SF_FORMAT_CAF | SF_FORMAT_PCM_16;
        SNDFILE *copy = sf_open(QFile::encodeName(m_copy).constData(), SFM_WRITE, &info);
        const qint64 step = m_format.sampleRate / 10;
        const int frameBytes = m_format.bytesPerFrame();
        const auto begin = std::chrono::steady_clock::now();
        size_t clip = 0;
        qint64 inClip = 0;
        for (qint64 played = 0; played < m_frames && !m_stop; played += step) {
            const auto due = begin +
                std::chrono::duration<double>(double(played + step) / m_format.sampleRate /
                                              m_speed);
            std::this_thread::sleep_until(due);
            AudioBuffer buffer {m_format, {}, std::min(step, m_frames - played), WallClock::now()};
            if (m_clips.empty()) {
                buffer.data = QByteArray(qsizetype(buffer.frames) * frameBytes, '\0');
            } else {
                while (buffer.data.size() < buffer.frames * frameBytes) {
                    const QByteArray &bytes = m_clips[clip];
                    const qint64 take = std::min(buffer.frames - buffer.data.size() / frameBytes,
                                                 bytes.size() / frameBytes - inClip);
                    buffer.data.append(bytes.constData() + inClip * frameBytes,
                                       qsizetype(take * frameBytes));
                    inClip += take;
                    if (inClip * frameBytes == bytes.size()) {
                        clip = (clip + 1) % m_clips.size();
                        inClip = 0;
                    }
                }
            }
            sf_writef_short(copy, reinterpret_cast<const short *>(buffer.data.constData()),
                            buffer.frames);
            receiver(std::move(buffer));
        }
        sf_close(copy);
        m_finished = true;
    }

    std::vector<QByteArray> m_clips;
    const AudioFormat m_format;
    const qint64 m_frames;
    const double m_speed;
    const QString m_copy;
    std::atomic<bool> m_stop = false;
    std::atomic<bool> m_finished = false;
    std::thread m_thread;
};

class NoScreen : public ScreenSource
{
public:
    bool accessible() override { return true; }
    QList<Monitor> monitors() override { return {{"bench", QRect(0, 0, 640, 480), 1, true}}; }
    QImage grab(const QRect &) override { return {}; }
    std::optional<QString> failure() const override { return std::nullopt; }
};

// CPU seconds of this process's thread named `name`, from its own counters.
double threadCpu(const QByteArray &name)
{
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks.filePath(task + QStringLiteral("/comm")));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name)
            continue;
        QFile stat(tasks.filePath(task + QStringLiteral("/stat")));
        if (!stat.open(QIODevice::ReadOnly))
            return 0;
        const QByteArray text = stat.readAll();
        // After the name's closing parenthesis: utime and stime are the 12th and 13th fields.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        return (fields.value(11).toDouble() + fields.value(12).toDouble()) /
            double(sysconf(_SC_CLK_TCK));
    }
    return 0;
}

QStringList words(const QStringList &texts)
{
    return texts.join(u' ').split(u' ', Qt::SkipEmptyParts);
}

// Reference words found, in order, in the hypothesis (longest common subsequence).
double recall(const QStringList &reference, const QStringList &hypothesis)
{
    if (reference.isEmpty())
        return 1;
    std::vector<int> row(size_t(hypothesis.size()) + 1, 0);
    for (const QString &word : reference) {
        int diagonal = 0;
        for (qsizetype j = 1; j <= hypothesis.size(); ++j) {
            const int above = row[size_t(j)];
            row[size_t(j)] =
                word == hypothesis[j - 1] ? diagonal + 1 : std::max(above, row[size_t(j - 1)]);
            diagonal = above;
        }
    }
    return double(row.back()) / double(reference.size());
}

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Run
{
    double minutes;
    bool speechOnBoth;
};

void record(const Run &run, const std::vector<Clip> &clips, double speed)
{
    QTemporaryDir dir;
    const AudioFormat micFormat {AudioFormat::Sample::Int16, 44100, 2};
    const AudioFormat systemFormat {AudioFormat::Sample::Int16, 16000, 1};
    // Whole sentences, so that the reference ends where the narration does.
    QStringList micReference;
    QStringList systemReference;
    qint64 narrationFrames = 0;
    for (size_t i = 0; narrationFrames < qint64(run.minutes * 60 * 16000); ++i) {
        narrationFrames += qint64(clips[i % clips.size()].samples.size());
        micReference += clips[i % clips.size()].words;
    }
    // The system audio plays the sentences in another order.
    std::vector<QByteArray> micClips;
    std::vector<QByteArray> systemClips;
    for (size_t i = 0; i < clips.size(); ++i) {
        micClips.push_back(render(clips[i].samples, micFormat));
        if (run.speechOnBoth)
            systemClips.push_back(render(clips[clips.size() - 1 - i].samples, systemFormat));
    }
    if (run.speechOnBoth) {
        qint64 frames = 0;
        for (size_t i = 0; frames < narrationFrames; ++i) {
            frames += qint64(clips[clips.size() - 1 - i % clips.size()].samples.size());
            systemReference += clips[clips.size() - 1 - i % clips.size()].words;
        }
    }
    const double seconds = double(narrationFrames) / 16000;
    NarrationSource *mic = nullptr;
    NarrationSource *system = nullptr;
    const auto sources = [&](AudioSource::Device device, AudioSource::Layout) {
        const bool isMic = device == AudioSource::Device::Microphone;
        const AudioFormat format = isMic ? micFormat : systemFormat;
        auto source = std::make_unique<NarrationSource>(
            isMic ? micClips : systemClips, format,
            qint64(std::llround(seconds * format.sampleRate)), speed,
            dir.filePath(isMic ? QStringLiteral("mic-copy.caf")
                               : QStringLiteral("system-copy.caf")));
        (isMic ? mic : system) = source.get();
        return source;
    };
    std::mutex lock;
    QStringList micLines;
    QStringList systemLines;
    NativeRecorder recorder(
        {dir.filePath(QStringLiteral("frames")), dir.filePath(QStringLiteral("audio")), 1, true,
         true, false},
        [&](const QJsonObject &line) {
            if (line.value(QStringLiteral("type")) != QLatin1String("speech"))
                return;
            std::lock_guard hold(lock);
            (line.value(QStringLiteral("source")) == QLatin1String("mic") ? micLines : systemLines)
                .append(line.value(QStringLiteral("text")).toString());
        },
        [] { return std::make_unique<NoScreen>(); }, sources);
    const auto started = std::chrono::steady_clock::now();
    recorder.start();
    while (!mic->finished() || !system->finished())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const double recorded = secondsSince(started);
    const double cpu = threadCpu("velko.audio.spe");
    const auto stopping = std::chrono::steady_clock::now();
    const QJsonObject summary = recorder.stop();
    const double stopSeconds = secondsSince(stopping);

    // As before: both files decoded at the stop, one after the other.
    const auto before = std::chrono::steady_clock::now();
    QStringList micAtStop;
    QStringList systemAtStop;
    for (const auto &[copy, texts] :
         {std::pair {QStringLiteral("mic-copy.caf"), &micAtStop},
          std::pair {QStringLiteral("system-copy.caf"), &systemAtStop}}) {
        const Transcriber::Outcome outcome =
            Transcriber::transcribe(dir.filePath(copy), QLocale(QStringLiteral("en_US")));
        for (const Transcriber::Utterance &utterance : outcome.utterances)
            texts->append(utterance.text);
    }
    const double beforeSeconds = secondsSince(before);

    std::printf("%.1f min of narration%s, recorded in %.1f s (%.2fx real time):\n", seconds / 60,
                run.speechOnBoth ? " on the microphone and the system audio" : " on the microphone",
                recorded, seconds / recorded);
    std::printf("  stop -> done        %7.2f s (goal <= 10 s); decoding both files at the stop, as "
                "before: %.1f s\n",
                stopSeconds, beforeSeconds);
    std::printf(
        "  decoding thread     %7.1f s CPU over %.1f s: %.1f %% of one core (budget 30 %%)\n", cpu,
        recorded, 100 * cpu / recorded);
    std::printf("  speech lines        %d (%s)\n", summary.value(QStringLiteral("speech")).toInt(),
                summary.contains(QStringLiteral("speech_errors")) ? "with errors" : "no errors");
    const auto side = [](const char *name, const QStringList &reference, const QStringList &live,
                         const QStringList &atStop) {
        std::printf("  word recall, %-6s while recording %.1f %%, at the stop %.1f %% (%zu words); "
                    "same words: %s\n",
                    name, 100 * recall(words(reference), words(live)),
                    100 * recall(words(reference), words(atStop)), size_t(reference.size()),
                    live == atStop ? "yes" : "NO");
    };
    side("mic", micReference, micLines, micAtStop);
    if (run.speechOnBoth)
        side("system", systemReference, systemLines, systemAtStop);
    else
        std::printf("  silent system audio: %lld lines while recording, %lld at the stop\n",
                    static_cast<long long>(systemLines.size()),
                    static_cast<long long>(systemAtStop.size()));
}

QList<double> listOption(const QStringList &args, const QString &name,
                         const QList<double> &fallback)
{
    const qsizetype at = args.indexOf(name);
    if (at < 0 || at + 1 >= args.size())
        return fallback;
    QList<double> values;
    for (const QString &value : args[at + 1].split(u',', Qt::SkipEmptyParts)) {
        if (value.toDouble() > 0)
            values.append(value.toDouble());
    }
    return values;
}

} // namespace

int main(int argc, char **argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));
    const QList<double> minutes = listOption(args, QStringLiteral("--minutes"), {1, 10, 30});
    const QList<double> both = listOption(args, QStringLiteral("--both-minutes"), {2});
    const double speed = listOption(args, QStringLiteral("--speed"), {1}).value(0, 1);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const std::vector<Clip> clips = loadClips();
    if (clips.empty()) {
        std::fprintf(stderr, "bench: no LibriVox speech in %s (package pocketsphinx-testdata)\n",
                     qPrintable(librivox));
        return 1;
    }
    double loadAverage[1] {};
    getloadavg(loadAverage, 1);
    std::printf("load average at the start: %.2f on %ld cores\n", loadAverage[0],
                sysconf(_SC_NPROCESSORS_ONLN));
    for (const double run : minutes)
        record({run, false}, clips, speed);
    for (const double run : both)
        record({run, true}, clips, speed);
    return 0;
}
