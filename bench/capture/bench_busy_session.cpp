// A scripted session of typing and scrolling in a full-screen terminal, recorded for 60 s (or the
// first argument): commands typed key by key, each followed by a screenful of output. Prints how
// many of the recorder's ticks found the previous sample still in hand (redaction of a kept frame
// takes longer than a tick) and were dropped, against all ticks. Needs an X display with a
// window manager (scripts/headless) and xterm and xdotool.
#include "capture/NativeRecorder.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <thread>

#include <sys/resource.h>

namespace {

double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool xdotool(const QStringList &arguments)
{
    return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
}

const char *const commands[] = {
    "ls -la /usr/lib/x86_64-linux-gnu | head -60",
    "head -50 /etc/services",
    "grep -rn include /usr/include/stdio.h | head -50",
    "echo export API_TOKEN=sk-proj-Qm3xV8pLr2Tn6wYb9KcJ4sHd",
    "seq 1000 1060 | paste - - - -",
    "dmesg 2>/dev/null | tail -40; ps aux | head -40",
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;

    QProcess terminal;
    terminal.start(QStringLiteral("xterm"),
                   {"-geometry", "236x66+0+0", "-fa", "DejaVu Sans Mono", "-fs", "11", "-bg",
                    "#1e1e1e", "-fg", "#d0d0d0", "-e", "bash", "--norc", "--noprofile"});
    if (!terminal.waitForStarted() ||
        !xdotool({"search", "--sync", "--onlyvisible", "--class", "xterm", "windowactivate"})) {
        std::fprintf(stderr, "xterm did not start\n");
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));

    QTemporaryDir dir;
    std::atomic<int> frames = 0;
    NativeRecorder recorder({dir.filePath("frames"), dir.filePath("audio"), 1, false, false, true},
                            [&](const QJsonObject &line) {
                                if (line.value("type") == QLatin1String("frame"))
                                    ++frames;
                            });
    recorder.start();
    const double cpuBefore = cpuSeconds();
    const auto begin = std::chrono::steady_clock::now();
    const auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    };
    int typed = 0;
    for (size_t i = 0; elapsed() < seconds; ++i) {
        xdotool({"type", "--delay", "110", commands[i % std::size(commands)]});
        xdotool({"key", "Return"});
        ++typed;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    const double wall = elapsed();
    const double cpu = cpuSeconds() - cpuBefore;
    const int dropped = recorder.ticksDropped();
    recorder.stop(false);
    terminal.kill();
    terminal.waitForFinished();

    const int ticks = int(wall * 4);
    std::printf("%.1f s of typing and scrolling, %d commands: %d frames kept, %d of %d ticks "
                "dropped as busy (%.1f %%), CPU %.1f s = %.0f %% of one core\n",
                wall, typed, frames.load(), dropped, ticks, 100.0 * dropped / ticks, cpu,
                100 * cpu / wall);
    return frames > 0 ? 0 : 1;
}
