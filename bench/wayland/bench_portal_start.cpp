// Times the recording path of a Wayland desktop through the screen-cast portal. Run it on a test
// desktop: scripts/headless scripts/headless-wayland bench_portal_start (wlroots), or
// scripts/headless scripts/headless-gnome bench_portal_start (GNOME).
//  - a recording's start to its "started" line and to its first "frame" line: the first time,
//    when the desktop asks which monitor to share (the harness answers as a user would), then
//    with the choice remembered (on the wlroots desktop, whose portal sends the first picture of
//    such a recording only once the screen changed, the whole screen changes at "started");
//  - where the desktop sends the cursor apart from the picture (GNOME): the pointer moved by the
//    desktop's own remote-desktop service, until this process knows its new place;
//  - a click: a press written to a stand-in input device (a named pipe read as a device node is
//    read) until the click listener hands it over, with the pointer's place when the cast has it.
#include "capture/HostControl.h"
#include "platform/linux/wayland/EvdevClickListener.h"
#include "platform/linux/wayland/PortalScreenSource.h"
#include "support/ControlClient.h"
#include "wayland/MutterPointer.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Stats
{
    double median, p90, min, max;
};

Stats stats(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.front(), ms.back()};
}

void print(const char *what, const std::vector<double> &ms)
{
    if (ms.empty()) {
        std::printf("%-46s no figure\n", what);
        return;
    }
    const Stats s = stats(ms);
    std::printf("%-46s median %8.1f ms  p90 %8.1f ms  min %8.1f ms  max %8.1f ms  (n=%zu)\n", what,
                s.median, s.p90, s.min, s.max, ms.size());
}

struct Start
{
    double started = 0;
    double frame = 0;
};

// A change of the whole screen: the wlroots desktop's portal sends a new session's first picture
// only once something changed, where the GNOME one sends it at once.
void nudge(int run)
{
    if (qEnvironmentVariableIsEmpty("SWAYSOCK"))
        return;
    QProcess swaymsg;
    swaymsg.setStandardOutputFile(QProcess::nullDevice());
    swaymsg.start("swaymsg",
                  {"output", "*", "background", run % 2 ? "#203040" : "#304050", "solid_color"});
    swaymsg.waitForFinished();
}

// One recording: its start to its "started" and first "frame" lines; absent when either did
// not come.
std::optional<Start> record(HostControl &host, const QTemporaryDir &dir, int run)
{
    const QString name = QStringLiteral("run%1").arg(run);
    ControlClient client(host.path());
    const auto start = Clock::now();
    client.send({{"token", QString(64, 'b')},
                 {"cmd", "start"},
                 {"frames_dir", dir.filePath(name + "/frames")},
                 {"audio_dir", dir.filePath(name + "/audio")},
                 {"audio", false},
                 {"microphone", false}});
    Start figures;
    QList<QJsonObject> skipped;
    if (!client.readUntil("started", &skipped, 30000)) {
        for (const QJsonObject &line : skipped)
            std::fprintf(stderr, "%s\n",
                         QJsonDocument(line).toJson(QJsonDocument::Compact).constData());
        return std::nullopt;
    }
    figures.started = since(start);
    if (run > 0)
        nudge(run);
    if (!client.readUntil("frame", &skipped, 15000)) {
        std::fprintf(stderr, "no frame after %.0f ms\n", since(start));
        for (const QJsonObject &line : skipped)
            std::fprintf(stderr, "%s\n",
                         QJsonDocument(line).toJson(QJsonDocument::Compact).constData());
        return std::nullopt;
    }
    figures.frame = since(start);
    client.send({{"cmd", "stop"}});
    client.readUntil("done", nullptr, 15000);
    // The recording is over once the host lets go of the connection.
    client.closedByHost(5000);
    return figures;
}

QByteArray leftPress()
{
    input_event events[2] {};
    events[0].type = EV_KEY;
    events[0].code = BTN_LEFT;
    events[0].value = 1;
    events[1].type = EV_SYN;
    events[1].code = SYN_REPORT;
    return {reinterpret_cast<const char *>(events), sizeof events};
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet("VELKO_WAYLAND_UNAVAILABLE") ||
        !qEnvironmentVariableIsSet("VELKO_WAYLAND_TMP")) {
        std::fprintf(stderr,
                     "run on a Wayland test desktop (scripts/headless-wayland or "
                     "scripts/headless-gnome): %s\n",
                     qPrintable(qEnvironmentVariable("VELKO_WAYLAND_UNAVAILABLE")));
        return 1;
    }
    const QString desktop = qEnvironmentVariable("VELKO_WAYLAND_DESKTOP", "wlroots");
    std::printf("desktop: %s\n", qPrintable(desktop));
    QSettings().remove(PortalScreenSource::restoreTokenKey);
    QSettings().remove("useSystemPicker");

    // Recordings, the first one with the desktop's question.
    QTemporaryDir dir;
    HostControl host(dir.filePath("bench.sock"), QString(64, 'b'));
    host.start();
    std::vector<double> firstStarted, firstFrame, started, frame;
    for (int run = 0; run < 8; ++run) {
        const std::optional<Start> figures = record(host, dir, run);
        if (!figures) {
            std::fprintf(stderr, "recording %d did not start or kept no frame\n", run);
            return 1;
        }
        (run == 0 ? firstStarted : started).push_back(figures->started);
        (run == 0 ? firstFrame : frame).push_back(figures->frame);
    }

    // The pointer's place, from the cast of a recording.
    PortalScreenSource source;
    if (!source.choose(false).chosen) {
        std::fprintf(stderr, "the screen cast did not start\n");
        return 1;
    }
    std::vector<double> pointer;
    if (desktop == QLatin1String("gnome")) {
        MutterPointer mover;
        if (!mover.ready()) {
            std::fprintf(stderr, "mutter's remote desktop did not start\n");
            return 1;
        }
        for (int i = 0; i < 40; ++i) {
            const QPoint place(100 + 37 * i, 100 + 19 * i);
            const auto start = Clock::now();
            mover.moveTo(place);
            while (PortalScreenSource::pointer() != place && since(start) < 2000)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (PortalScreenSource::pointer() == place)
                pointer.push_back(since(start));
        }
    }

    // Clicks from a stand-in device, with the place the cast gives.
    QTemporaryDir devices;
    const QByteArray node = QFile::encodeName(devices.filePath("event0"));
    if (::mkfifo(node.constData(), 0600) != 0) {
        std::fprintf(stderr, "could not make the stand-in device\n");
        return 1;
    }
    std::mutex mutex;
    std::promise<std::optional<QPoint>> *pressed = nullptr;
    EvdevClickListener listener(
        [&](ClickListener::Button, double, std::optional<QPoint> at) {
            std::lock_guard lock(mutex);
            if (pressed)
                pressed->set_value(at);
            pressed = nullptr;
        },
        &PortalScreenSource::pointer, devices.path(), [](int) { return true; });
    if (listener.start()) {
        std::fprintf(stderr, "the click listener did not start\n");
        return 1;
    }
    int fd = -1;
    for (int i = 0; i < 200 && fd < 0; ++i) {
        fd = ::open(node.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<double> clicks;
    int placed = 0;
    const QByteArray press = leftPress();
    for (int i = 0; fd >= 0 && i < 100; ++i) {
        std::promise<std::optional<QPoint>> done;
        std::future<std::optional<QPoint>> heard = done.get_future();
        {
            std::lock_guard lock(mutex);
            pressed = &done;
        }
        const auto start = Clock::now();
        if (::write(fd, press.constData(), size_t(press.size())) != press.size() ||
            heard.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
            std::fprintf(stderr, "a press was not heard\n");
            break;
        }
        clicks.push_back(since(start));
        placed += heard.get().has_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (fd >= 0)
        ::close(fd);

    print("start to \"started\", desktop asks", firstStarted);
    print("start to first kept frame, desktop asks", firstFrame);
    print("start to \"started\", choice remembered", started);
    print("start to first kept frame, choice remembered", frame);
    print("pointer moved to its place known", pointer);
    print("press on the device to the listener's hand-over", clicks);
    std::printf("presses with the pointer's place: %d of %zu\n", placed, clicks.size());
    return clicks.empty() ? 1 : 0;
}
