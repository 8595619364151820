// soak [--seconds N] [--warmup N]: records the test desktop for N seconds (180 by default) while
// it changes the screen, clicks a real window, copies text and speaks into the null sink, then
// prints a report: memory, descriptors and threads over the recording, CPU per kept frame. Fails
// when memory grows by more than 10 MB after the warm-up (60 s) or descriptors or threads grow.
#include "capture/HostControl.h"
#include "input/TestApp.h"
#include "support/ControlClient.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace {

// Allowed growth of resident memory, in MB, from the settled value at the warm-up's end to the
// last sample; anything above it fails the run.
constexpr double rssLimitMb = 10;

// One reading of this process's own use, taken from /proc; rssMb, descriptors and threads are
// compared across readings, cpu is subtracted between them.
struct Sample
{
    double at = 0; // seconds into the recording
    double rssMb = 0;
    int descriptors = 0;
    int threads = 0;
    double cpu = 0; // seconds of this process so far
    QStringList openFiles; // what each descriptor refers to
};

// Reads /proc/self/status, /proc/self/fd and /proc/self/stat in turn; a file that cannot be opened
// leaves its fields at zero instead of failing.
Sample sampleSelf(double at)
{
    Sample sample;
    sample.at = at;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            // VmRSS is given in kB: "VmRSS:   51200 kB" gives 51200 / 1024 = 50.0 MB.
            if (line.startsWith("VmRSS:"))
                sample.rssMb = line.mid(6).trimmed().split(' ').first().toDouble() / 1024;
            else if (line.startsWith("Threads:"))
                sample.threads = line.mid(8).trimmed().toInt();
        }
    }
    const QDir fds(QStringLiteral("/proc/self/fd"));
    // Descriptors for sockets and pipes link to names such as socket:[...] that are not real
    // files, so QDir::System is needed to list them too.
    for (const QString &fd : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        const QString target = QFile::symLinkTarget(fds.filePath(fd));
        if (!target.isEmpty())
            sample.openFiles.append(target);
    }
    // Sorted so that lists from two samples can be compared entry by entry when reporting what
    // stayed open.
    sample.openFiles.sort();
    // Counts only links that could be read, so a descriptor closed between listing and reading is
    // not counted.
    sample.descriptors = int(sample.openFiles.size());
    QFile stat(QStringLiteral("/proc/self/stat"));
    if (stat.open(QIODevice::ReadOnly)) {
        // Fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
        const QByteArray text = stat.readAll();
        // The command name in parentheses may hold spaces, so splitting starts two characters
        // after the last ')'; fields 11 and 12 are then utime and stime in clock ticks, e.g. 250 +
        // 50 ticks at 100 ticks a second give 3.0 s.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 12)
            sample.cpu = (fields[11].toDouble() + fields[12].toDouble()) / sysconf(_SC_CLK_TCK);
    }
    return sample;
}

// The pipeline's side of the recording: counts every line by type until "done".
class Listener
{
public:
    // The thread starts running run() here; m_thread is declared last, so the lock, counts and
    // flags it touches are already constructed when it starts.
    explicit Listener(ControlClient &client)
        : m_thread([this, &client] { run(client); })
    { }
    // Blocks until run() ends: after "done", after a fatal error, or after ten minutes without a
    // line.
    ~Listener() { wait(); }

    void wait()
    {
        // The joinable check lets wait() be called explicitly and then again by the destructor.
        if (m_thread.joinable())
            m_thread.join();
    }

    // Returns 0 for a type that has never arrived.
    int count(const QString &type)
    {
        std::lock_guard lock(m_lock);
        return m_counts.value(type);
    }
    std::optional<QJsonObject> done()
    {
        std::lock_guard lock(m_lock);
        return m_done;
    }
    bool finished() const { return m_finished; }

private:
    // Polls with a one-second timeout so that the silence limit is checked even when no line
    // arrives; m_finished is set on every way out of the loop.
    void run(ControlClient &client)
    {
        // A drained recording transcribes its narration before it answers; that can take long.
        QElapsedTimer silence;
        silence.start();
        while (silence.elapsed() < 600000) {
            const std::optional<QJsonObject> line = client.readLine(1000);
            if (!line)
                continue;
            // Only a received line restarts the timer, so a steady stream of lines keeps the
            // listener running for as long as it lasts.
            silence.restart();
            const QString type = line->value("type").toString();
            // Held while counting and storing the summary, so count() and done() from the main
            // thread see consistent values.
            std::lock_guard lock(m_lock);
            ++m_counts[type];
            if (type == QLatin1String("done")) {
                m_done = *line;
                break;
            }
            if (type == QLatin1String("error") && line->value("fatal").toBool())
                break;
        }
        m_finished = true;
    }

    std::mutex m_lock;
    QMap<QString, int> m_counts;
    std::optional<QJsonObject> m_done;
    // Atomic because the sampler on the main thread reads it without taking the lock.
    std::atomic<bool> m_finished = false;
    std::thread m_thread;
};

// The busy user: one step of the round every 0.7 s.
class Desktop
{
public:
    explicit Desktop(TestApp &app)
        : m_app(app)
    { }

    // A round of six calls: a background colour, a click on save, typing into the name field, a
    // click on copy, speech in every other round, and a dark background.
    void step()
    {
        static const char *const colours[] = {"#204060", "#602040", "#406020",
                                              "#303030", "#705010", "#105070"};
        static const char *const sentences[] = {
            "Open the invoice and copy the total into the report.",
            "Now I save the form and move on to the next customer.",
            "This step repeats every morning before nine.",
        };
        // m_step is already incremented when a case body runs: on the seventh call m_step was 6,
        // case 0 runs with m_step 7, and the colour index is (7 / 6) % 6 = 1.
        switch (m_step++ % 6) {
        case 0:
            // QProcess::execute blocks until the command exits, so the step does not return before
            // the background is set.
            QProcess::execute(QStringLiteral("xsetroot"),
                              {QStringLiteral("-solid"),
                               QString::fromLatin1(colours[(m_step / 6) % std::size(colours)])});
            break;
        case 1:
            clickAt(m_app.centre(QStringLiteral("save")));
            break;
        case 2:
            clickAt(m_app.centre(QStringLiteral("name")));
            // Selects all the field's text, then types "customer N" with 15 ms between keys, N
            // being the incremented step, e.g. "customer 3" on the third call.
            xdotool({QStringLiteral("key"), QStringLiteral("ctrl+a"), QStringLiteral("type"),
                     QStringLiteral("--delay"), QStringLiteral("15"),
                     QStringLiteral("customer %1").arg(m_step)});
            break;
        case 3:
            clickAt(m_app.centre(QStringLiteral("copy")));
            break;
        case 4:
            // Speaks in rounds 0, 2, 4 and so on: on the fifth call m_step is 5 and 5 / 6 = 0
            // speaks, on the eleventh 11 / 6 = 1 stays silent; the sentence index (m_step / 12) %
            // 3 gives 0, 1, 2 for m_step 5, 17, 29.
            if ((m_step / 6) % 2 == 0) {
                QProcess speech;
                speech.setProgram(QStringLiteral("espeak-ng"));
                speech.setArguments(
                    {QString::fromLatin1(sentences[(m_step / 12) % std::size(sentences)])});
                speech.setStandardOutputFile(QProcess::nullDevice());
                speech.setStandardErrorFile(QProcess::nullDevice());
                // Started detached so that the step returns while the speech is still playing; its
                // output goes to the null device.
                speech.startDetached();
            }
            break;
        default:
            QProcess::execute(QStringLiteral("xsetroot"),
                              {QStringLiteral("-solid"), QStringLiteral("#101010")});
            break;
        }
    }

private:
    TestApp &m_app;
    int m_step = 0;
};

// Largest value of the given member among samples with at in [from, to]; returns 0 if no sample
// falls in the window, so an empty window never fails a comparison by itself.
double maxOf(const QList<Sample> &samples, double from, double to, auto field)
{
    double most = 0;
    for (const Sample &sample : samples) {
        if (sample.at >= from && sample.at <= to)
            most = std::max(most, double(sample.*field));
    }
    return most;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const auto option = [&args](const QString &name, int fallback) {
        const qsizetype at = args.indexOf(name);
        // An option counts only after the program name and with a value after it; "soak --seconds
        // 30" gives 30, and a value that is not a number gives 0.
        return at > 0 && at + 1 < args.size() ? args[at + 1].toInt() : fallback;
    };
    const int seconds = option(QStringLiteral("--seconds"), 180);
    // The warm-up is at most half the run: --seconds 60 gives min(60, 30) = 30.
    const int warmup = std::min(option(QStringLiteral("--warmup"), 60), seconds / 2);
    // Line buffering makes each progress line appear at once even when output goes to a pipe or
    // file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    QTemporaryDir dir;
    TestApp window(QStringLiteral("Velko Soak Window"));
    if (!window.ready()) {
        std::printf("soak: the test window did not show\n");
        return 1;
    }
    // The same token is given to the host and sent in every start command.
    const QString token(64, u'a');
    HostControl host(dir.filePath(QStringLiteral("host.sock")), token);
    host.start();
    // Each recording gets its own client and its own frames and audio folders inside the temporary
    // directory.
    const auto start = [&](const QString &name) {
        auto client = std::make_unique<ControlClient>(host.path());
        client->send({{"token", token},
                      {"cmd", "start"},
                      {"frames_dir", dir.filePath(name + QStringLiteral("/frames"))},
                      {"audio_dir", dir.filePath(name + QStringLiteral("/audio"))}});
        return client;
    };
    Desktop desktop(window);
    QTimer steps;
    QObject::connect(&steps, &QTimer::timeout, [&] { desktop.step(); });
    {
        // A short recording of every kind of step first: the libraries the recorder loads keep
        // their threads and connections for the life of the process, which is not growth.
        auto client = start(QStringLiteral("first"));
        // Declared after the client, so it is destroyed first and joins its thread, waiting for
        // "done", before the client is freed.
        Listener listener(*client);
        steps.start(700);
        // exec() returns after nine seconds, giving the first recording one full round and a few
        // more steps at 0.7 s each.
        QTimer::singleShot(std::chrono::seconds(9), &app, &QCoreApplication::quit);
        app.exec();
        steps.stop();
        client->send({{"cmd", "stop"}});
    }
    // Gives the first recording's threads and connections time to end before the baseline used for
    // the after-stop comparison.
    QThread::msleep(500);
    const Sample before = sampleSelf(0);

    auto client = start(QStringLiteral("soak"));
    auto listener = std::make_unique<Listener>(*client);
    QElapsedTimer clock;
    clock.start();
    const auto now = [&clock] {
        return clock.elapsed() / 1000.0;
    };
    // The first sample is the reference for CPU time and the starting RSS.
    QList<Sample> samples {sampleSelf(0)};

    steps.start(700);
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] {
        samples.append(sampleSelf(now()));
        const Sample &last = samples.last();
        // With a tick every 5 s, int(at) % 60 < 5 picks about one sample per minute, such as the
        // ones near 60 and 120 s, for a progress line.
        if (int(last.at) % 60 < 5)
            std::printf("soak: %5.0f s  RSS %6.1f MB  descriptors %3d  threads %3d  frames %d\n",
                        last.at, last.rssMb, last.descriptors, last.threads,
                        listener->count(QStringLiteral("frame")));
        // Also ends the run early when the listener has stopped, e.g. after a fatal error, so the
        // report still runs.
        if (last.at >= seconds || listener->finished())
            app.quit();
    });
    sampler.start(5000);
    app.exec();
    steps.stop();
    samples.append(sampleSelf(now()));
    const Sample end = samples.last();
    // CPU time of this process only over the recording, from the first to the last sample.
    const double cpu = end.cpu - samples.first().cpu;

    QElapsedTimer stopping;
    stopping.start();
    client->send({{"cmd", "stop"}});
    listener->wait();
    // Covers the stop command until the listener ends, which includes transcribing the narration.
    const double stopSeconds = stopping.elapsed() / 1000.0;
    // The client is freed before the after-stop sample so its own descriptor is not counted as
    // growth.
    client.reset();
    QThread::msleep(500); // the connection's thread ends after its last line
    const Sample after = sampleSelf(now());
    host.stop();

    const int frames = listener->count(QStringLiteral("frame"));
    // Settled RSS is the largest value within 5 s of the warm-up's end: with a 60 s warm-up,
    // samples from 55 to 65 s.
    const double settled = maxOf(samples, warmup - 5, warmup + 5, &Sample::rssMb);
    const int descriptorsSettled = int(maxOf(samples, 0, warmup + 5, &Sample::descriptors));
    const int threadsSettled = int(maxOf(samples, 0, warmup + 5, &Sample::threads));
    QStringList failures;
    std::printf("soak: recorded %.0f s (warm-up %d s); kept %d frames (%.2f a second), %d clicks, "
                "%d states; %d speech lines; stop and transcription took %.1f s\n",
                end.at, warmup, frames, frames / std::max(end.at, 1.0),
                listener->count(QStringLiteral("click")), listener->count(QStringLiteral("state")),
                listener->count(QStringLiteral("speech")), stopSeconds);
    // An empty value means no "done" line arrived before the listener ended.
    if (!listener->done())
        failures << QStringLiteral("no summary");
    if (frames == 0)
        failures << QStringLiteral("no frames");
    std::printf("soak: RSS %.1f MB at the start, %.1f MB after the warm-up, %.1f MB at the end: "
                "%+.1f MB (limit %+.0f)\n",
                samples.first().rssMb, settled, end.rssMb, end.rssMb - settled, rssLimitMb);
    if (end.rssMb - settled > rssLimitMb)
        failures << QStringLiteral("memory grew");
    std::printf("soak: descriptors %d by the warm-up's end, %d at the end; %d before the start, %d "
                "after the stop\n",
                descriptorsSettled, end.descriptors, before.descriptors, after.descriptors);
    // Fails on growth during the recording or on anything more left after the stop than before the
    // start; the extra descriptors are then printed.
    if (end.descriptors > descriptorsSettled || after.descriptors > before.descriptors) {
        failures << QStringLiteral("descriptors grew");
        QStringList added = after.openFiles;
        for (const QString &file : before.openFiles)
            added.removeOne(file);
        std::printf("soak: open after the stop only: %s\n", qPrintable(added.join(u' ')));
    }
    std::printf("soak: threads %d by the warm-up's end, %d at the end; %d before the start, %d "
                "after the stop\n",
                threadsSettled, end.threads, before.threads, after.threads);
    if (end.threads > threadsSettled || after.threads > before.threads)
        failures << QStringLiteral("threads grew");
    std::printf("soak: CPU %.1f s while recording: %.1f ms per kept frame, %.0f%% of one core\n",
                cpu, frames ? 1000 * cpu / frames : 0.0, 100 * cpu / std::max(end.at, 1.0));
    std::printf("soak: %s\n",
                failures.isEmpty()
                    ? "passed"
                    : qPrintable(QStringLiteral("FAILED: ") + failures.join(QStringLiteral(", "))));
    return failures.isEmpty() ? 0 : 1;
}
