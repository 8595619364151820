// Times the recording path of a Wayland desktop through the screen-cast portal, on a test
// desktop (how to start it below).
//  - a recording's start to its "started" line and to its first "frame" line: the first time,
//    when the desktop asks which monitor to share (the harness answers as a user would), then
//    with the choice remembered (on the wlroots desktop, whose portal sends the first picture of
//    such a recording only once the screen changed, the whole screen changes at "started");
//  - where the desktop sends the cursor apart from the picture (GNOME): the pointer moved by the
//    desktop's own remote-desktop service, until this process knows its new place;
//  - a click: a press written to a stand-in input device (a named pipe read as a device node is
//    read) until the click listener hands it over, with the pointer's place when the cast has it;
//    then until the recording's "click" line names what took the focus in the window in front, a
//    native Wayland window with a text field.
// On the wlroots desktop the portal casts through the test build's shim, and windows take the
// focus only with a keyboard:
//   VELKO_XDPW_PRELOAD=build/tests/wayland/libvelko_screencopy_shim.so \
//   VELKO_WAYLAND_KEYBOARD=build/bin/velko_virtual_keyboard \
//   scripts/headless scripts/headless-wayland build/bin/bench_portal_start
// On GNOME the keyboard is one of mutter's own:
//   VELKO_WAYLAND_KEYBOARD=mutter scripts/headless scripts/headless-gnome
//   build/bin/bench_portal_start
#include "capture/ActivitySampler.h"
#include "capture/HostControl.h"
#include "core/SerialQueue.h"
#include "platform/linux/wayland/EvdevClickListener.h"
#include "platform/linux/wayland/PortalScreenSource.h"
#include "support/ControlClient.h"
#include "support/TestPaths.h"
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

// A stand-in input device: a named pipe in a folder of its own, which a click listener reads as
// it reads /dev/input.
class StandInDevice
{
public:
    StandInDevice()
        : m_node(QFile::encodeName(m_folder.filePath("event0")))
    {
        m_made = ::mkfifo(m_node.constData(), 0600) == 0;
    }
    ~StandInDevice()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    StandInDevice(const StandInDevice &) = delete;
    StandInDevice &operator=(const StandInDevice &) = delete;

    QString folder() const { return m_made ? m_folder.path() : QString(); }
    // Once a listener has it open.
    bool connect()
    {
        for (int i = 0; i < 200 && m_fd < 0; ++i) {
            m_fd = ::open(m_node.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (m_fd < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return m_fd >= 0;
    }
    bool write(const QByteArray &events)
    {
        return ::write(m_fd, events.constData(), size_t(events.size())) == events.size();
    }

private:
    QTemporaryDir m_folder;
    QByteArray m_node;
    bool m_made = false;
    int m_fd = -1;
};

// A native Wayland window with a text field, of a process of its own; closed with the object.
class FocusWindow
{
public:
    FocusWindow()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("GDK_BACKEND", "wayland");
        env.remove("DISPLAY");
        env.remove("NO_AT_BRIDGE");
        m_process.setProcessEnvironment(env);
        m_process.start("/usr/bin/python3",
                        {TestPaths::source(QStringLiteral("tests/wayland/titled_window.py")),
                         "Velko Bench Window", "velko-bench-window"});
    }
    ~FocusWindow()
    {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
    FocusWindow(const FocusWindow &) = delete;
    FocusWindow &operator=(const FocusWindow &) = delete;

    // Shown and in front, as the desktop reports it.
    bool inFront(DesktopState &desktop)
    {
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(20000))
                return false;
        }
        if (m_process.readLine().trimmed() != "shown")
            return false;
        const auto start = Clock::now();
        while (since(start) < 10000) {
            const auto app = desktop.frontApp();
            if (app && app->pid == m_process.processId())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

private:
    QProcess m_process;
};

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
    StandInDevice device;
    std::mutex mutex;
    std::promise<std::optional<QPoint>> *pressed = nullptr;
    EvdevClickListener listener(
        [&](ClickListener::Button, double, std::optional<QPoint> at) {
            std::lock_guard lock(mutex);
            if (pressed)
                pressed->set_value(at);
            pressed = nullptr;
        },
        &PortalScreenSource::pointer, device.folder(), [](int) { return true; });
    if (device.folder().isEmpty() || listener.start() || !device.connect()) {
        std::fprintf(stderr, "the click listener did not start\n");
        return 1;
    }
    std::vector<double> clicks;
    int placed = 0;
    const QByteArray press = leftPress();
    for (int i = 0; i < 100; ++i) {
        std::promise<std::optional<QPoint>> done;
        std::future<std::optional<QPoint>> heard = done.get_future();
        {
            std::lock_guard lock(mutex);
            pressed = &done;
        }
        const auto start = Clock::now();
        if (!device.write(press) ||
            heard.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
            std::fprintf(stderr, "a press was not heard\n");
            break;
        }
        clicks.push_back(since(start));
        placed += heard.get().has_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // Presses through to their click lines, wired as a recording wires its listener.
    std::vector<double> lines;
    int named = 0;
    // The toolkit loads its accessibility bridge only when accessibility is on at its start.
    if (AccessibilityTree::shared().enable()) {
        FocusWindow window;
        SerialQueue stateQueue("velko.bench.state");
        std::promise<QJsonObject> *line = nullptr;
        ActivitySampler::Hooks hooks;
        hooks.emitLine = [&](const QJsonObject &emitted) {
            if (emitted.value("type") != QLatin1String("click"))
                return;
            std::lock_guard lock(mutex);
            if (line)
                line->set_value(emitted);
            line = nullptr;
        };
        ActivitySampler sampler(stateQueue, hooks);
        std::unique_ptr<DesktopState> front = DesktopState::create();
        StandInDevice recorded;
        EvdevClickListener recordedListener(
            [&](ClickListener::Button button, double t, std::optional<QPoint> at) {
                const ActivitySampler::Press press = sampler.pressed(button, t, at);
                stateQueue.async([&sampler, press] { sampler.onClick(press); });
            },
            &PortalScreenSource::pointer, recorded.folder(), [](int) { return true; });
        if (!front || !window.inFront(*front)) {
            std::fprintf(stderr, "the window did not come in front: no click lines timed\n");
        } else if (recorded.folder().isEmpty() || recordedListener.start() || !recorded.connect()) {
            std::fprintf(stderr, "the click listener did not start\n");
        } else {
            for (int i = 0; i < 20; ++i) {
                std::promise<QJsonObject> done;
                std::future<QJsonObject> written = done.get_future();
                {
                    std::lock_guard lock(mutex);
                    line = &done;
                }
                const auto start = Clock::now();
                if (!recorded.write(press) ||
                    written.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
                    std::fprintf(stderr, "a press gave no click line\n");
                    break;
                }
                lines.push_back(since(start));
                const QJsonObject clicked = written.get();
                named += clicked.contains("app") && clicked.contains("role");
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    } else {
        std::fprintf(stderr, "the desktop has no accessibility bus: no click lines timed\n");
    }

    print("start to \"started\", desktop asks", firstStarted);
    print("start to first kept frame, desktop asks", firstFrame);
    print("start to \"started\", choice remembered", started);
    print("start to first kept frame, choice remembered", frame);
    print("pointer moved to its place known", pointer);
    print("press on the device to the listener's hand-over", clicks);
    std::printf("presses with the pointer's place: %d of %zu\n", placed, clicks.size());
    print("press on the device to its click line", lines);
    std::printf("click lines naming the window's focused control: %d of %zu\n", named,
                lines.size());
    return clicks.empty() ? 1 : 0;
}
