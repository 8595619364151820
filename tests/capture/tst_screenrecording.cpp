/*
 * Exercises screen capture against a live X display. SharedDisplay draws on the root window and on
 * unmanaged windows through its own XCB connection, and the tests check what the recorder and its
 * screen source make of that drawing. Frames are read back from the files named in the recorder's
 * frame lines and compared pixel by pixel with a small tolerance. The recorder is driven either
 * through HostControl over a local socket with ControlClient, or directly as NativeRecorder with a
 * source factory that counts grabs. All tests share one temporary directory and one display
 * connection, so most of them first paint the root to set their own background.
 */
#include "capture/HostControl.h"
#include "capture/NativeRecorder.h"
#include "core/Permission.h"
#include "platform/OwnWindows.h"
#include "platform/linux/x11/X11ScreenSource.h"
#include "support/ControlClient.h"

#include <QDeadlineTimer>
#include <QImageReader>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <xcb/xcb.h>

#include <unistd.h>

namespace {

// The start lines built by startLine carry this token, and each HostControl below is built with
// the same value.
const QString token = QString(64, 'c');

QImage readFrame(const QJsonObject &line)
{
    // Decodes the image file whose path the frame line names. A missing or unreadable file gives a
    // null QImage, which then fails the size and pixel checks.
    return QImageReader(line.value("path").toString()).read();
}

bool near(QRgb a, QRgb b)
{
    // Each channel must differ by less than 12. So 128 and 139 match, but 128 and 140 do not.
    return qAbs(qRed(a) - qRed(b)) < 12 && qAbs(qGreen(a) - qGreen(b)) < 12 &&
        qAbs(qBlue(a) - qBlue(b)) < 12;
}

// The shared display, drawn on directly.
class SharedDisplay
{
public:
    SharedDisplay()
    {
        // A null display name makes XCB use DISPLAY. All drawing then goes to the root of the
        // first screen in the connection setup.
        m_conn = xcb_connect(nullptr, nullptr);
        m_screen = xcb_setup_roots_iterator(xcb_get_setup(m_conn)).data;
    }
    ~SharedDisplay() { xcb_disconnect(m_conn); }

    void paintRoot(QRgb colour)
    {
        // The alpha byte of the QRgb is masked off, leaving the 0xRRGGBB value that is set as the
        // background pixel.
        const uint32_t pixel = colour & 0xffffff;
        xcb_change_window_attributes(m_conn, m_screen->root, XCB_CW_BACK_PIXEL, &pixel);
        // A zero width and height clear to the window's edges, so the whole root is redrawn in the
        // new background.
        xcb_clear_area(m_conn, 0, m_screen->root, 0, 0, 0, 0);
        // The round trip makes sure the server has applied the drawing before the test looks at
        // the screen or asks the source.
        xcb_aux_sync();
    }

    void movePointer(int x, int y)
    {
        // No source window is given, so the pointer moves to these root coordinates without any
        // condition.
        xcb_warp_pointer(m_conn, XCB_NONE, m_screen->root, 0, 0, 0, 0, int16_t(x), int16_t(y));
        xcb_aux_sync();
    }

    // An unmanaged window; with `pid` it counts as that process's window.
    xcb_window_t window(const QRect &rect, QRgb colour, std::optional<pid_t> pid = {})
    {
        const xcb_window_t window = xcb_generate_id(m_conn);
        // XCB takes the values in the mask's bit order: the background pixel first, then
        // override-redirect set to 1, so no window manager handles the window.
        const uint32_t values[] = {colour & 0xffffff, 1};
        xcb_create_window(m_conn, XCB_COPY_FROM_PARENT, window, m_screen->root, int16_t(rect.x()),
                          int16_t(rect.y()), uint16_t(rect.width()), uint16_t(rect.height()), 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, m_screen->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        // In the first test, this tag on the red window marks it as this process's own. That
        // window is expected to be covered in the frames.
        if (pid) {
            const char name[] = "_NET_WM_PID";
            auto *atom = xcb_intern_atom_reply(
                m_conn, xcb_intern_atom(m_conn, 0, sizeof name - 1, name), nullptr);
            const uint32_t value = uint32_t(*pid);
            xcb_change_property(m_conn, XCB_PROP_MODE_REPLACE, window, atom->atom,
                                XCB_ATOM_CARDINAL, 32, 1, &value);
            free(atom);
        }
        // Mapping comes last, so the window is shown only after its attributes and property are
        // set.
        xcb_map_window(m_conn, window);
        xcb_aux_sync();
        return window;
    }

    // Only the background changes and is cleared in. The window is neither moved nor remapped, so
    // this is purely a redraw.
    void repaint(xcb_window_t window, QRgb colour)
    {
        const uint32_t pixel = colour & 0xffffff;
        xcb_change_window_attributes(m_conn, window, XCB_CW_BACK_PIXEL, &pixel);
        xcb_clear_area(m_conn, 0, window, 0, 0, 0, 0);
        xcb_aux_sync();
    }

    void destroy(xcb_window_t window)
    {
        xcb_destroy_window(m_conn, window);
        xcb_aux_sync();
    }

private:
    // A GetInputFocus request with its reply acts as a round trip. When the reply arrives, the
    // server has handled every earlier request on this connection.
    void xcb_aux_sync()
    {
        free(xcb_get_input_focus_reply(m_conn, xcb_get_input_focus(m_conn), nullptr));
    }

    xcb_connection_t *m_conn;
    xcb_screen_t *m_screen;
};

// The server's notice comes a moment after the drawing that caused it.
bool changeSeen(ScreenSource &source, const QRect &rect)
{
    // Polls every 10 ms for up to two seconds. It returns false only if the rectangle is never
    // reported as changed in that time.
    QDeadlineTimer deadline(2000);
    while (!source.mayHaveChanged(rect)) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
    return true;
}

// The display's own source, counting its grabs.
class CountedSource : public X11ScreenSource
{
public:
    explicit CountedSource(std::atomic<int> &grabs)
        : m_grabs(grabs)
    { }

    // The count goes up before delegating, so every grab the recorder asks for is counted, whether
    // or not it becomes a frame.
    QImage grab(const QRect &rect) override
    {
        ++m_grabs;
        return X11ScreenSource::grab(rect);
    }

private:
    // A reference to the test's own counter, which must outlive the source.
    std::atomic<int> &m_grabs;
};

bool xrandr(const QStringList &arguments)
{
    // Returns true only if xrandr ran and exited with 0. Failing to start gives a negative result,
    // and so false.
    return QProcess::execute("xrandr", arguments) == 0;
}

} // namespace

class TestScreenRecording : public QObject
{
    Q_OBJECT

private:
    // Shared by all tests; each test uses its own subfolder or socket name so that files do not
    // mix.
    QTemporaryDir m_dir;
    SharedDisplay m_display;

    // Builds the start command. Frames and audio go to separate folders under name, both sound
    // sources are off, and display defaults to 1.
    QJsonObject startLine(const QString &name, int display = 1) const
    {
        return {{"token", token},
                {"cmd", "start"},
                {"display", display},
                {"frames_dir", m_dir.filePath(name + "/frames")},
                {"audio_dir", m_dir.filePath(name + "/audio")},
                {"audio", false},
                {"microphone", false}};
    }

private slots:
    void recordsChangedFramesOfTheDisplay()
    {
        // The rest of the test assumes that screen access is already granted.
        QCOMPARE(Permission(Permission::Screen).state(), Permission::State::Granted);
        // Another application's window on the left half of a grey screen, and one of ours.
        m_display.paintRoot(qRgb(128, 128, 128));
        // The pointer is parked near the bottom-right corner, away from every pixel sampled below.
        m_display.movePointer(1900, 1060);
        const xcb_window_t other = m_display.window(QRect(0, 0, 960, 1080), qRgb(20, 90, 160));
        const QRect ownRect(100, 100, 400, 300);
        const xcb_window_t own = m_display.window(ownRect, qRgb(255, 0, 0), ::getpid());
        // Destroys both windows however the test ends, failed checks included.
        const auto close = qScopeGuard([&] {
            m_display.destroy(own);
            m_display.destroy(other);
        });
        // Maps display coordinates into the 1600-wide frame. With QPoint's rounding, (700, 540)
        // becomes (583, 450).
        const auto scaled = [](QPoint point) {
            return point * 1600 / 1920;
        };

        HostControl host(m_dir.filePath("host.sock"), token);
        host.start();
        ControlClient client(host.path());
        client.send(startLine("real"));
        // The started reply must come before any frame.
        QCOMPARE(client.readLine()->value("type").toString(), QString("started"));

        std::optional<QJsonObject> frame = client.readUntil("frame");
        QVERIFY(frame);
        QImage image = readFrame(*frame);
        QCOMPARE(image.size(), QSize(1600, 900)); // 1920×1080 scaled to 1600 wide
        // The first frame shows the whole display: the other window on the left and the grey root
        // on the right.
        QVERIFY(near(image.pixel(scaled({700, 540})), qRgb(20, 90, 160)));
        QVERIFY(near(image.pixel(scaled({1400, 540})), qRgb(128, 128, 128)));
        // Our own window is covered grey, never shown.
        QVERIFY2(near(image.pixel(scaled(ownRect.center())), qRgb(128, 128, 128)),
                 qPrintable(QString::number(image.pixel(scaled(ownRect.center())), 16)));

        // State lines may come (an active window is sampled); frames may not.
        QVERIFY2(!client.readUntil("frame", nullptr, 1200), "an unchanged screen gave a frame");

        // Repainting the other window is a change the server reports, so a second frame must
        // follow within three seconds.
        m_display.repaint(other, qRgb(230, 200, 40));
        frame = client.readUntil("frame", nullptr, 3000);
        QVERIFY(frame);
        image = readFrame(*frame);
        QVERIFY(near(image.pixel(scaled({700, 540})), qRgb(230, 200, 40)));
        // Our window is still covered in the new frame.
        QVERIFY(near(image.pixel(scaled(ownRect.center())), qRgb(128, 128, 128)));

        client.send({{"cmd", "stop"}});
        const std::optional<QJsonObject> done = client.readUntil("done");
        QVERIFY(done);
        const int frames = done->value("verify").toObject().value("frames").toInt();
        // The count in the done line's verify object must match the files on disk. It must also be
        // exactly two: the first frame and the one after the repaint.
        QCOMPARE(frames, QDir(m_dir.filePath("real/frames")).entryList(QDir::Files).size());
        QCOMPARE(frames, 2);
    }

    void changesAreToldByTheServer()
    {
        m_display.paintRoot(qRgb(128, 128, 128));
        X11ScreenSource source;
        // Only the left half is asked about, so drawing on the right must not be reported.
        const QRect monitor(0, 0, 960, 1080);
        QVERIFY(source.mayHaveChanged(monitor)); // nothing seen before
        // Asking again with nothing drawn gives false: each report is used up by the call that
        // returns it.
        QVERIFY(!source.mayHaveChanged(monitor));

        m_display.paintRoot(qRgb(20, 20, 20));
        // Once the server's notice has been seen, it is used up as well.
        QVERIFY(changeSeen(source, monitor));
        QVERIFY(!source.mayHaveChanged(monitor));

        // Beside the monitor.
        const xcb_window_t beside = m_display.window(QRect(1200, 100, 200, 200), qRgb(255, 0, 0));
        // The window spans x 1200 to 1400, right of the monitor's 0 to 960, so neither its mapping
        // nor its redraw is reported.
        m_display.repaint(beside, qRgb(0, 255, 0));
        QVERIFY(!source.mayHaveChanged(monitor));
        m_display.destroy(beside);

        // Inside the monitor.
        const xcb_window_t inside = m_display.window(QRect(300, 600, 100, 100), qRgb(255, 0, 0));
        // Mapping a window inside the monitor is a change, and so is destroying it, since the root
        // shows through again.
        QVERIFY(changeSeen(source, monitor));
        m_display.destroy(inside);
        QVERIFY(changeSeen(source, monitor));

        // One of our floating windows: its appearing and going are changes, its drawing is not.
        const QRect panelRect(100, 100, 200, 80);
        // The panel's rectangle is registered under a fresh key before the window is mapped.
        const quint64 key = OwnWindows::shared().newKey();
        OwnWindows::shared().set(key, panelRect);
        const xcb_window_t panel = m_display.window(panelRect, qRgb(0, 0, 255));
        QVERIFY(source.mayHaveChanged(monitor));
        m_display.repaint(panel, qRgb(0, 0, 128));
        // Redrawing inside a registered rectangle is not reported.
        QVERIFY(!source.mayHaveChanged(monitor));
        // The key is removed first. The window's going is then expected to be reported.
        OwnWindows::shared().remove(key);
        m_display.destroy(panel);
        QVERIFY(source.mayHaveChanged(monitor));
    }

    void unchangedScreenIsNotGrabbed()
    {
        m_display.paintRoot(qRgb(128, 128, 128));
        std::atomic<int> grabs = 0;
        std::atomic<int> frames = 0;
        // The factory makes a CountedSource, so every grab the recorder makes shows up in grabs.
        // The callback counts only frame lines.
        NativeRecorder recorder(
            {m_dir.filePath("still/frames"), m_dir.filePath("still/audio"), 1, false, false, true},
            [&](const QJsonObject &line) {
                if (line.value("type") == QLatin1String("frame"))
                    ++frames;
            },
            [&] { return std::make_unique<CountedSource>(grabs); });
        recorder.start();
        // The first frame always comes. The grab count at that point is the baseline.
        QTRY_COMPARE(frames.load(), 1);
        const int settled = grabs;
        QTest::qWait(1500); // six ticks
        // With no change reported, the recorder must not grab at all over those ticks.
        QCOMPARE(grabs.load(), settled);

        // A click or a change of state keeps the next frame, changed or not.
        recorder.forceNext();
        QTRY_COMPARE(frames.load(), 2);
        // A forced frame costs exactly one grab, even though the screen is unchanged.
        QCOMPARE(grabs.load(), settled + 1);

        // Darker on the right: a change the frame hash sees.
        const xcb_window_t window = m_display.window(QRect(960, 0, 960, 1080), qRgb(20, 90, 160));
        const auto close = qScopeGuard([&] { m_display.destroy(window); });
        QTRY_COMPARE(frames.load(), 3);
        // The new window is reported as a change. More than one grab may happen before the frame,
        // hence "at least two".
        QVERIFY(grabs.load() >= settled + 2);
        recorder.stop(false);
    }

    void pointerIsDrawnIn()
    {
        m_display.paintRoot(qRgb(255, 255, 255));
        // On a white root, the pointer at (300, 300) falls at (20, 20) inside the 60 by 60 square
        // grabbed below.
        m_display.movePointer(300, 300);
        X11ScreenSource source;
        const QImage image = source.grab(QRect(280, 280, 60, 60));
        QCOMPARE(image.size(), QSize(60, 60));
        int marked = 0;
        for (int y = 0; y < 60; ++y)
            for (int x = 0; x < 60; ++x)
                marked += (image.pixel(x, y) & 0xffffff) != 0xffffff;
        QVERIFY2(marked > 20, qPrintable(QString::number(marked)));
    }

    void monitorOrderAndChoice()
    {
        // Splits the display into two monitors 960 wide, named LEFT and RIGHT.
        QVERIFY(xrandr({"--setmonitor", "LEFT", "960/254x1080/286+0+0", "screen"}));
        QVERIFY(xrandr({"--setmonitor", "RIGHT", "960/254x1080/286+960+0", "none"}));
        // Deletes both monitors however the test ends, so later tests see the usual layout.
        const auto restore = qScopeGuard([] {
            xrandr({"--delmonitor", "LEFT"});
            xrandr({"--delmonitor", "RIGHT"});
        });
        X11ScreenSource source;
        const QList<ScreenSource::Monitor> monitors = source.monitors();
        // Monitors come back in order, LEFT first, with RIGHT at x 960.
        QCOMPARE(monitors.size(), 2);
        QCOMPARE(monitors[0].name, QString("LEFT"));
        QCOMPARE(monitors[1].rect, QRect(960, 0, 960, 1080));

        m_display.paintRoot(qRgb(0, 0, 0));
        HostControl host(m_dir.filePath("host2.sock"), token);
        host.start();
        ControlClient client(host.path());
        client.send(startLine("right", 2));
        const std::optional<QJsonObject> frame = client.readUntil("frame");
        QVERIFY(frame);
        // Asking for display 2 gives a frame of one monitor's size, 960 by 1080.
        QCOMPARE(readFrame(*frame).size(), QSize(960, 1080));
        client.send({{"cmd", "stop"}});
        QVERIFY(client.readUntil("done"));
    }

    void unreachableDisplayIsAPermissionRefusal()
    {
        const QByteArray display = qgetenv("DISPLAY");
        // DISPLAY is pointed at a display number with no server. The old value is put back however
        // the test ends.
        qputenv("DISPLAY", ":4242");
        const auto restore = qScopeGuard([&] { qputenv("DISPLAY", display); });
        HostControl host(m_dir.filePath("host3.sock"), token);
        host.start();
        ControlClient client(host.path());
        client.send(startLine("refused"));
        // Failing to reach the display leaves the permission unasked rather than refused.
        QCOMPARE(Permission(Permission::Screen).state(), Permission::State::NotAsked);
        // The first reply must be a fatal error naming the screen permission. A missing reply
        // compares as an empty object and fails.
        QCOMPARE(
            client.readLine().value_or(QJsonObject()),
            (QJsonObject {{"type", "error"},
                          {"error", "Screen Recording is not allowed for this copy of Velko AI"},
                          {"fatal", true},
                          {"permission", "screen"}}));
    }
};

// Runs the tests under a QCoreApplication with no GUI. The moc include supplies the Q_OBJECT code
// for a class defined in this .cpp file.
QTEST_GUILESS_MAIN(TestScreenRecording)
#include "tst_screenrecording.moc"
