// An unchanged 1920×1080 screen recorded for a while (60 s by default, or the first argument),
// twice: grabbing every tick as before, and grabbing only when the X server reports damage.
// Prints the CPU time of this process and of the X server (read from /proc) as shares of one
// core; goal: at most 0.1 % together. Needs a local X display whose screen does not change
// (scripts/headless).
#include "capture/NativeRecorder.h"
#include "platform/linux/x11/X11ScreenSource.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

namespace {

double ownCpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
        double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The process that listens on the display's socket: the X server.
std::optional<QString> serverProcess()
{
    QString display = qEnvironmentVariable("DISPLAY").section(':', 1).section('.', 0, 0);
    const QString socket = QStringLiteral("/tmp/.X11-unix/X") + display;
    QFile table(QStringLiteral("/proc/net/unix"));
    if (!table.open(QIODevice::ReadOnly))
        return std::nullopt;
    QSet<QString> inodes;
    for (const QByteArray &row : table.readAll().split('\n')) {
        const QList<QByteArray> fields = row.simplified().split(' ');
        if (fields.size() >= 8 &&
            (fields[7] == socket.toUtf8() || fields[7] == ('@' + socket).toUtf8()))
            inodes.insert(QStringLiteral("socket:[%1]").arg(QString::fromLatin1(fields[6])));
    }
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        if (!pid.front().isDigit())
            continue;
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        for (const QString &fd :
             fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            char target[64] = {};
            const ssize_t length = readlink(QFile::encodeName(fds.filePath(fd)).constData(), target,
                                            sizeof target - 1);
            if (length > 0 && inodes.contains(QString::fromLatin1(target, length)))
                return pid;
        }
    }
    return std::nullopt;
}

double processCpuSeconds(const QString &pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    // utime and stime are the 14th and 15th fields, counted after the name in parentheses.
    const QByteArray text = stat.readAll();
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// The source as before damage was watched: every tick grabs.
class EveryTick : public X11ScreenSource
{
public:
    explicit EveryTick(std::atomic<int> &grabs)
        : m_grabs(grabs)
    { }
    QImage grab(const QRect &rect) override
    {
        ++m_grabs;
        return X11ScreenSource::grab(rect);
    }
    bool mayHaveChanged(const QRect &) override { return true; }

private:
    std::atomic<int> &m_grabs;
};

class OnDamage : public X11ScreenSource
{
public:
    explicit OnDamage(std::atomic<int> &grabs)
        : m_grabs(grabs)
    { }
    QImage grab(const QRect &rect) override
    {
        ++m_grabs;
        return X11ScreenSource::grab(rect);
    }

private:
    std::atomic<int> &m_grabs;
};

struct Figures
{
    double wall = 0;
    double own = 0;
    double server = 0;
    int grabs = 0;
    int kept = 0;
};

template<typename Source>
Figures record(int seconds, const std::optional<QString> &server)
{
    QTemporaryDir dir;
    std::atomic<int> frames = 0;
    std::atomic<int> grabs = 0;
    NativeRecorder recorder(
        {dir.filePath("frames"), dir.filePath("audio"), 1, false, false, true},
        [&](const QJsonObject &line) {
            if (line.value("type") == QLatin1String("frame"))
                ++frames;
        },
        [&] { return std::make_unique<Source>(grabs); });
    recorder.start();
    // The first frame is always kept (and starts the text engine): measure after it.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    Figures figures;
    const int keptBefore = frames;
    const int grabsBefore = grabs;
    const double ownBefore = ownCpuSeconds();
    const double serverBefore = server ? processCpuSeconds(*server) : 0;
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    figures.own = ownCpuSeconds() - ownBefore;
    figures.server = server ? processCpuSeconds(*server) - serverBefore : 0;
    figures.wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    figures.grabs = grabs - grabsBefore;
    figures.kept = frames - keptBefore;
    recorder.stop(false);
    return figures;
}

void print(const char *name, const Figures &figures)
{
    const double own = 100 * figures.own / figures.wall;
    const double server = 100 * figures.server / figures.wall;
    std::printf("%-22s %6.1f s  grabs %4d  kept %d  ours %.3f %%  X server %.3f %%  together "
                "%.3f %% of one core (goal 0.1 %%: %.2f of the goal)\n",
                name, figures.wall, figures.grabs, figures.kept, own, server, own + server,
                (own + server) / 0.1);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    const std::optional<QString> server = serverProcess();
    if (!server)
        std::printf("the X server's process was not found: its share reads 0\n");
    const Figures before = record<EveryTick>(seconds, server);
    print("every tick (before)", before);
    const Figures after = record<OnDamage>(seconds, server);
    print("on damage (after)", after);
    const double total = (before.own + before.server) / before.wall;
    const double totalAfter = (after.own + after.server) / after.wall;
    std::printf("together after/before: %.3f\n", total > 0 ? totalAfter / total : 0.0);
    return before.grabs > 0 ? 0 : 1;
}
