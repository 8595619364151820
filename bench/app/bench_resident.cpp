// What Velko AI costs while it waits in the tray. Starts the application as a user does (no
// options, onboarded, the reference pipeline it ships with) beside a tray host, closes its window,
// waits, then prints the memory of the application and every process it started (PSS, summed),
// its CPU over a quiet minute, and how long the tray icon, the window and the page take.
//
//   scripts/headless build/bin/bench_resident [hidden-seconds [cpu-seconds]]
//
// Defaults: 120 s hidden before measuring, 60 s of CPU. The tray host is the StatusNotifierItem
// watcher the tray tests use; the window is closed with the window manager's Alt+F4 and shown
// again from the tray menu.

#include "support/TestPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QSettings>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <optional>

#include <unistd.h>

namespace {

QElapsedTimer clock_;

double nowMs()
{
    return static_cast<double>(clock_.nsecsElapsed()) / 1e6;
}

// Runs the event loop until `done` holds or `timeoutMs` passes, asking every `stepMs`.
bool waitFor(const std::function<bool()> &done, int timeoutMs, int stepMs = 10)
{
    QElapsedTimer waited;
    waited.start();
    while (!done()) {
        if (waited.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, stepMs);
        QThread::msleep(stepMs);
    }
    return true;
}

void sleepWithEvents(int ms)
{
    (void)waitFor([] { return false; }, ms, 50);
}

QString run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    process.waitForFinished(5000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

QRect geometry(qulonglong window);

// The visible main window of the application, 0 when it is not mapped. Its menus carry the same
// title, but not its size.
qulonglong visibleWindow(qint64 pid)
{
    const QStringList ids =
        run(QStringLiteral("xdotool"),
            {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
             QString::number(pid), QStringLiteral("--name"), QStringLiteral("^Velko AI$")})
            .split('\n', Qt::SkipEmptyParts);
    for (const QString &id : ids)
        if (geometry(id.toULongLong()).width() >= 800)
            return id.toULongLong();
    return 0;
}

QRect geometry(qulonglong window)
{
    QMap<QString, int> values;
    const QStringList lines = run(QStringLiteral("xdotool"),
                                  {QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"),
                                   QString::number(window)})
                                  .split('\n');
    for (const QString &line : lines)
        values.insert(line.section('=', 0, 0), line.section('=', 1).toInt());
    return {values.value(QStringLiteral("X")), values.value(QStringLiteral("Y")),
            values.value(QStringLiteral("WIDTH")), values.value(QStringLiteral("HEIGHT"))};
}

// What the screen shows of the window's content; there is no compositor, so this is what the
// window drew.
QImage grab(const QRect &area)
{
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

// The share of pixels two pictures have alike; 0 when their sizes differ.
double likeness(const QImage &a, const QImage &b)
{
    if (a.size() != b.size() || a.isNull())
        return 0;
    qint64 same = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto *left = reinterpret_cast<const QRgb *>(a.constScanLine(y));
        const auto *right = reinterpret_cast<const QRgb *>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x)
            same += left[x] == right[x] ? 1 : 0;
    }
    return static_cast<double>(same) / (static_cast<double>(a.width()) * a.height());
}

// The share of pixels that differ from the top left one: near 0 for a window that shows only
// its background.
double busyness(const QImage &image)
{
    if (image.isNull())
        return 0;
    const QRgb background = image.pixel(0, 0);
    qint64 other = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            other += line[x] != background ? 1 : 0;
    }
    return static_cast<double>(other) / (static_cast<double>(image.width()) * image.height());
}

QByteArray readProc(qint64 pid, const char *file)
{
    QFile in(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file)));
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

// The fields of /proc/PID/stat after the command's name.
QList<QByteArray> statFields(qint64 pid)
{
    const QByteArray stat = readProc(pid, "stat");
    const qsizetype end = stat.lastIndexOf(')');
    return end < 0 ? QList<QByteArray>() : stat.mid(end + 2).split(' ');
}

// `root` and every process below it.
QList<qint64> tree(qint64 root)
{
    QMultiMap<qint64, qint64> children;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (!number)
            continue;
        const QList<QByteArray> fields = statFields(pid);
        if (fields.size() > 1)
            children.insert(fields.at(1).toLongLong(), pid);
    }
    QList<qint64> found {root};
    for (qsizetype i = 0; i < found.size(); ++i)
        found << children.values(found.at(i));
    return found;
}

QString name(qint64 pid)
{
    QByteArray raw = readProc(pid, "cmdline");
    raw.replace('\0', ' ');
    const QString line = QString::fromLocal8Bit(raw).trimmed();
    QString shown = QFileInfo(line.section(' ', 0, 0)).fileName();
    if (shown.startsWith(QLatin1String("python")))
        shown += QLatin1Char(' ') + QFileInfo(line.section(' ', 1).section(' ', -1)).fileName();
    if (shown == QLatin1String("QtWebEngineProcess")) {
        const qsizetype type = line.indexOf("--type=");
        if (type >= 0)
            shown += QLatin1Char(' ') + line.mid(type + 7).section(' ', 0, 0);
    }
    return shown;
}

long pssKiB(qint64 pid)
{
    for (const QByteArray &line : readProc(pid, "smaps_rollup").split('\n'))
        if (line.startsWith("Pss:"))
            return line.mid(4).trimmed().split(' ').first().toLong();
    return 0;
}

// CPU time (user and system) of each process of the tree, in clock ticks.
QMap<qint64, long long> cpuTicks(qint64 root)
{
    QMap<qint64, long long> ticks;
    for (const qint64 pid : tree(root)) {
        const QList<QByteArray> fields = statFields(pid);
        // utime and stime are the 14th and 15th fields of the whole line.
        if (fields.size() > 12)
            ticks.insert(pid, fields.at(11).toLongLong() + fields.at(12).toLongLong());
    }
    return ticks;
}

// Share of one core the tree used over `seconds`, printed for each process and in all.
void printCpu(qint64 root, int seconds, const char *when)
{
    const QMap<qint64, long long> before = cpuTicks(root);
    QElapsedTimer span;
    span.start();
    sleepWithEvents(seconds * 1000);
    const QMap<qint64, long long> after = cpuTicks(root);
    const double spent = static_cast<double>(span.elapsed()) / 1000.0;
    const auto share = [spent](long long ticks) {
        return 100.0 * static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
            spent;
    };
    std::printf("cpu while %s, over %d s (%% of a core):\n", when, seconds);
    long long used = 0;
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        const long long ticks = it.value() - before.value(it.key(), 0);
        used += ticks;
        std::printf("  %-40s %7.2f\n", qPrintable(name(it.key())), share(ticks));
    }
    std::printf("  %-40s %7.2f\n", "total", share(used));
    std::fflush(stdout);
}

// The application's largest holders of memory, by what is mapped (a library, the heap, anonymous
// memory), PSS in MB: what is worth cutting next.
void printHolders(qint64 pid, int count)
{
    QMap<QString, long> kib;
    QString mapping;
    for (const QByteArray &line : readProc(pid, "smaps").split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 5 && fields.first().contains('-')) {
            mapping = fields.size() > 5 ? QString::fromLocal8Bit(fields.mid(5).join(' '))
                                        : QStringLiteral("[anonymous]");
            continue;
        }
        if (line.startsWith("Pss:"))
            kib[mapping] += fields.value(1).toLong();
    }
    QList<std::pair<long, QString>> sorted;
    for (auto it = kib.cbegin(); it != kib.cend(); ++it)
        sorted.append({it.value(), it.key()});
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    std::printf("  largest in %s:\n", qPrintable(name(pid)));
    for (const auto &[size, what] : sorted.mid(0, count))
        std::printf("    %7.1f  %s\n", size / 1024.0, qPrintable(what));
}

void printMemory(qint64 root)
{
    long total = 0;
    std::printf("memory (PSS, MB):\n");
    for (const qint64 pid : tree(root)) {
        const long kib = pssKiB(pid);
        total += kib;
        std::printf("  %-40s %7.1f\n", qPrintable(name(pid)), kib / 1024.0);
    }
    std::printf("  %-40s %7.1f\n", "total", total / 1024.0);
    // PSS shares a page among all processes that map it: programs of the web engine started by
    // others on this computer (tests, another application) take part of the figure away.
    const QList<qint64> ours = tree(root);
    int others = 0;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const qint64 pid = entry.toLongLong(&number);
        if (number && !ours.contains(pid) && readProc(pid, "maps").contains("libQt6WebEngineCore"))
            ++others;
    }
    if (others > 0)
        std::printf("  (%d other processes map the web engine: the figures above are too low)\n",
                    others);
    printHolders(root, 8);
    std::fflush(stdout);
}

// The tray host: a StatusNotifierWatcher on the session bus, driven through its stdin.
class TrayHost
{
public:
    bool start()
    {
        m_process.start(QStringLiteral("/usr/bin/python3"),
                        {TestPaths::source(QStringLiteral("tests/ui/sni_watcher.py"))});
        return m_process.waitForStarted() && waitFor([this] { return read(), m_ready; }, 10000);
    }
    void read()
    {
        while (m_process.canReadLine()) {
            const QJsonObject line = QJsonDocument::fromJson(m_process.readLine()).object();
            if (line.value(QStringLiteral("ready")).toBool())
                m_ready = true;
            if (line.contains(QStringLiteral("registered")) && m_item.isEmpty()) {
                m_item = line.value(QStringLiteral("registered")).toString();
                m_registeredAt = nowMs();
            }
        }
    }
    std::optional<double> registeredAt()
    {
        read();
        return m_item.isEmpty() ? std::nullopt : std::optional<double>(m_registeredAt);
    }
    // The tray menu's entry that opens the window, as a user picks it.
    void openWindow() { m_process.write(("click " + m_item + " Open Velko AI\n").toUtf8()); }
    void stop()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
    }

private:
    QProcess m_process;
    bool m_ready = false;
    QString m_item;
    double m_registeredAt = 0;
};

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const int hiddenSeconds = arguments.size() > 1 ? std::max(1, arguments.at(1).toInt()) : 120;
    const int cpuSeconds = arguments.size() > 2 ? std::max(1, arguments.at(2).toInt()) : 60;

    // An onboarded user; everything else as it comes.
    QCoreApplication::setOrganizationName(QStringLiteral("Velko AI"));
    QCoreApplication::setApplicationName(QStringLiteral("Velko AI"));
    QSettings().setValue(QStringLiteral("onboarded"), true);
    QSettings().sync();

    TrayHost tray;
    if (!tray.start()) {
        std::fprintf(stderr, "the tray host did not start\n");
        return 1;
    }

    QProcess velko;
    velko.setProcessChannelMode(QProcess::ForwardedChannels);
    clock_.start();
    velko.start(QCoreApplication::applicationDirPath() + QStringLiteral("/velko"), {});
    if (!velko.waitForStarted()) {
        std::fprintf(stderr, "velko did not start\n");
        return 1;
    }
    const qint64 pid = velko.processId();
    auto fail = [&](const char *what) {
        std::fprintf(stderr, "%s\n", what);
        ::kill(static_cast<pid_t>(pid), SIGTERM);
        velko.waitForFinished(15000);
        tray.stop();
        return 1;
    };

    // Launch: the tray icon and the window.
    double mappedAt = 0;
    qulonglong window = 0;
    if (!waitFor(
            [&] {
                const bool registered = tray.registeredAt().has_value();
                window = visibleWindow(pid);
                if (window && mappedAt == 0)
                    mappedAt = nowMs();
                return window && registered;
            },
            20000))
        return fail("no tray icon or no window");
    const double trayAt = *tray.registeredAt();

    // The page, once it has drawn and settled: the picture the window must show again.
    const QRect area = geometry(window);
    QImage reference;
    double drawnAt = 0;
    double settledSince = 0;
    if (!waitFor(
            [&] {
                const QImage now = grab(area);
                if (busyness(now) < 0.02)
                    return false;
                if (drawnAt == 0) {
                    drawnAt = nowMs();
                    now.save(QDir::temp().filePath(QStringLiteral("bench_resident-first.png")));
                }
                if (likeness(now, reference) < 0.999) {
                    reference = now;
                    settledSince = nowMs();
                }
                return nowMs() - settledSince > 3000;
            },
            60000, 50))
        return fail("the page did not draw");

    std::printf("launch -> tray icon        %8.0f ms\n", trayAt);
    std::printf("launch -> window mapped    %8.0f ms\n", mappedAt);
    std::printf("launch -> page drawn       %8.0f ms\n", drawnAt);
    std::fflush(stdout);

    // Closed as a user closes it.
    run(QStringLiteral("xdotool"),
        {QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(window)});
    run(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("alt+F4")});
    if (!waitFor([&] { return visibleWindow(pid) == 0; }, 5000))
        return fail("the window did not close");

    sleepWithEvents(hiddenSeconds * 1000);
    std::printf("after %d s hidden in the tray:\n", hiddenSeconds);
    printMemory(pid);
    printCpu(pid, cpuSeconds, "hidden");

    // Shown again from the tray, until it shows the page as before.
    reference.save(QDir::temp().filePath(QStringLiteral("bench_resident-page.png")));
    const double clicked = nowMs();
    QImage last;
    tray.openWindow();
    double shownAt = 0;
    double likeAt = 0;
    const bool like = waitFor(
        [&] {
            const qulonglong shown = visibleWindow(pid);
            if (!shown)
                return false;
            if (shownAt == 0)
                shownAt = nowMs();
            const QImage now = grab(geometry(shown));
            last = now;
            if (busyness(now) < 0.02 || likeness(now, reference) < 0.95)
                return false;
            likeAt = nowMs();
            return true;
        },
        30000, 5);
    std::printf("tray menu -> window mapped  %7.0f ms\n", shownAt == 0 ? -1 : shownAt - clicked);
    if (like)
        std::printf("tray menu -> page drawn    %8.0f ms\n", likeAt - clicked);
    else
        std::printf("tray menu -> page drawn    never (within 30 s), it showed %s\n",
                    qPrintable(QDir::temp().filePath(QStringLiteral("bench_resident-shown.png"))));
    if (!like)
        last.save(QDir::temp().filePath(QStringLiteral("bench_resident-shown.png")));
    std::fflush(stdout);

    sleepWithEvents(10000);
    printCpu(pid, cpuSeconds, "shown");
    printMemory(pid);

    ::kill(static_cast<pid_t>(pid), SIGTERM);
    velko.waitForFinished(15000);
    tray.stop();
    return like ? 0 : 1;
}
