/*
 * Tests the listener that turns evdev button presses into clicks, with named pipes in a temporary
 * folder standing in for device nodes and raw `input_event` records written into them. The
 * listener calls a `Clicks` handler from its own thread, so reported clicks sit behind a mutex and
 * are read by polling. `Devices::probe` decides which opened nodes count as keyboards by their
 * file names, and `heard` checks `/proc` for what the listener holds open. The pointer filter is
 * tested apart, on libevdev devices built in memory with only the key codes set.
 */
#include "platform/linux/wayland/EvdevClickListener.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <libevdev/libevdev.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

// Declared so the QTest data columns can hold these list types.
Q_DECLARE_METATYPE(QList<input_event>)
Q_DECLARE_METATYPE(QList<quint16>)

namespace {

using Button = ClickListener::Button;

// Zero-initialised, so the timestamp fields stay zero; only type, code and value are set.
input_event record(quint16 type, quint16 code, qint32 value)
{
    input_event event {};
    event.type = type;
    event.code = code;
    event.value = value;
    return event;
}

// Value 1 is a press; the rows also use 0 for a release and 2 for an autorepeat.
input_event press(quint16 code)
{
    return record(EV_KEY, code, 1);
}

// A SYN_REPORT closes the batch of events before it.
input_event report()
{
    return record(EV_SYN, SYN_REPORT, 0);
}

// The records laid end to end as a device node delivers them; on 64-bit Linux each is 24 bytes, so
// a press and its report make 48.
QByteArray bytes(const QList<input_event> &events)
{
    return {reinterpret_cast<const char *>(events.constData()),
            events.size() * qsizetype(sizeof(input_event))};
}

// A folder of stand-in devices: named pipes the listener opens as it would open device nodes.
// Those named in `keyboards` are what the probe turns down.
class Devices
{
public:
    Devices() = default;

    QString path() const { return m_dir.path(); }
    // Returns an empty string if mkfifo fails, which every caller checks with isEmpty.
    QString add(const QString &name)
    {
        const QString node = m_dir.filePath(name);
        return ::mkfifo(QFile::encodeName(node).constData(), 0600) == 0 ? node : QString();
    }
    void removeNode(const QString &name) { QFile::remove(m_dir.filePath(name)); }

    // The list is copied into the lambda, so the probe outlives this call and the caller's list.
    EvdevClickListener::Probe probe(QStringList keyboards) const
    {
        return [keyboards](int fd) {
            // The fd's link target is the node's full path; its last section is the name, so
            // ".../event1" gives "event1".
            const QString target = QFile::symLinkTarget(QStringLiteral("/proc/self/fd/%1").arg(fd));
            return !keyboards.contains(target.section('/', -1));
        };
    }

    // Whether the listener (in this process) holds the node open for reading. Looked up among
    // the process's files rather than by opening the pipe to write: that writer's close would
    // hang the pipe up for its reader, which then lets the device go, as it should.
    bool heard(const QString &name) const
    {
        const QString node = m_dir.filePath(name);
        const QDir open(QStringLiteral("/proc/self/fd"));
        for (const QString &fd :
             open.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            if (QFile::symLinkTarget(open.filePath(fd)) != node)
                continue;
            QFile info(QStringLiteral("/proc/self/fdinfo/") + fd);
            if (!info.open(QIODevice::ReadOnly))
                continue;
            for (const QByteArray &line : info.readAll().split('\n')) {
                // The fdinfo flags are printed in octal; masking with O_ACCMODE leaves the access
                // mode, so a `Writer`'s own write-only fd on the same node is not counted.
                if (line.startsWith("flags:") &&
                    (line.mid(6).trimmed().toInt(nullptr, 8) & O_ACCMODE) == O_RDONLY)
                    return true;
            }
        }
        return false;
    }

private:
    QTemporaryDir m_dir;
};

// The writing end of one stand-in device, opened once the listener reads it.
class Writer
{
public:
    // Only builds the path; nothing is opened until open().
    Writer(const Devices &devices, const QString &name)
        : m_path(devices.path() + '/' + name)
    { }
    ~Writer() { close(); }
    // Not copyable, so one fd is never closed twice.
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    bool open()
    {
        // With O_NONBLOCK, opening a FIFO for writing fails at once when no reader has it open, so
        // this succeeds only once the listener reads the node.
        m_fd = ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return m_fd >= 0;
    }
    bool write(const QByteArray &data)
    {
        // True only when the whole buffer went in with one call.
        return ::write(m_fd, data.constData(), size_t(data.size())) == data.size();
    }
    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        // Reset to -1 so the destructor's close after an explicit one does nothing.
        m_fd = -1;
    }

private:
    QString m_path;
    int m_fd = -1;
};

struct Click
{
    Button button;
    std::optional<QPoint> at;
};

// What the listener reported, from its own thread.
class Clicks
{
public:
    EvdevClickListener::Handler handler()
    {
        // Captures `this`, so the `Clicks` must outlive the listener; each test declares it first
        // so it is destroyed last.
        return [this](Button button, double, std::optional<QPoint> at) {
            std::lock_guard lock(m_mutex);
            m_clicks.append({button, at});
        };
    }
    QList<Click> all() const
    {
        std::lock_guard lock(m_mutex);
        // Returns a copy under the lock, so callers iterate without holding it.
        return m_clicks;
    }
    qsizetype count() const { return all().size(); }
    QList<Button> buttons() const
    {
        QList<Button> buttons;
        for (const Click &click : all())
            buttons.append(click.button);
        return buttons;
    }

private:
    mutable std::mutex m_mutex;
    QList<Click> m_clicks;
};

// The place the listener's position function always returns; the last click's place is compared
// against it.
const QPoint pointer(640, 360);

} // namespace

class TestEvdevClickListener : public QObject
{
    Q_OBJECT

private slots:
    void pressesBecomeClicks_data()
    {
        QTest::addColumn<QList<input_event>>("events");
        QTest::addColumn<QList<Button>>("expected");
        QTest::addColumn<int>("split"); // bytes of the first write; the rest follows

        QTest::newRow("left") << QList {press(BTN_LEFT), report()} << QList {Button::Left} << 0;
        QTest::newRow("right") << QList {press(BTN_RIGHT), report()} << QList {Button::Right} << 0;
        // Releases (0), autorepeats (2), the middle and side buttons and relative motion give no
        // click, so only the appended left press is expected.
        QTest::newRow("release, middle, side, repeat") << QList {record(EV_KEY, BTN_LEFT, 0),
                                                                 report(),
                                                                 press(BTN_MIDDLE),
                                                                 report(),
                                                                 press(BTN_SIDE),
                                                                 report(),
                                                                 record(EV_KEY, BTN_LEFT, 2),
                                                                 report(),
                                                                 record(EV_REL, REL_X, 5),
                                                                 report()}
                                                       << QList<Button> {} << 0;
        // After SYN_DROPPED the right press up to the next report is discarded; with the appended
        // one, two lefts are expected.
        QTest::newRow("lost events skipped up to the next report")
            << QList {record(EV_SYN, SYN_DROPPED, 0), press(BTN_RIGHT), report(), press(BTN_LEFT),
                      report()}
            << QList {Button::Left} << 0;
        // The first write holds half a record, 12 of 24 bytes on 64-bit, so the listener must join
        // the halves.
        QTest::newRow("a record split across writes")
            << QList {press(BTN_RIGHT), report()} << QList {Button::Right}
            << int(sizeof(input_event) / 2);
    }

    // The last press of every row is a left one, so that nothing more is awaited once it came.
    void pressesBecomeClicks()
    {
        QFETCH(QList<input_event>, events);
        QFETCH(QList<Button>, expected);
        QFETCH(int, split);
        Devices devices;
        QVERIFY(!devices.add("event0").isEmpty());
        Clicks clicks;
        EvdevClickListener listener(
            clicks.handler(), [] { return pointer; }, devices.path(), devices.probe({}));
        // start() returns no error string on success.
        QCOMPARE(listener.start(), std::nullopt);
        Writer writer(devices, "event0");
        // Opened after start, since the writer's open fails until the listener reads the pipe.
        QVERIFY(writer.open());

        // Every row ends with a left press, so the "left" row expects two lefts.
        events << press(BTN_LEFT) << report();
        expected << Button::Left;
        const QByteArray data = bytes(events);
        QVERIFY(writer.write(data.left(split)));
        // When split, waits so the two parts reach the listener as separate reads.
        QTest::qWait(split ? 50 : 0);
        QVERIFY(writer.write(data.mid(split)));
        QTRY_COMPARE(clicks.count(), expected.size());
        QCOMPARE(clicks.buttons(), expected);
        QCOMPARE(clicks.all().constLast().at, std::optional(pointer));
    }

    // Devices plugged in after the start are heard; unplugged ones let go; keyboards never read.
    void devicesComeAndGo()
    {
        Devices devices;
        QVERIFY(!devices.add("event0").isEmpty());
        QVERIFY(!devices.add("event1").isEmpty());
        QVERIFY(!devices.add("mouse0").isEmpty());
        Clicks clicks;
        EvdevClickListener listener(
            clicks.handler(), [] { return pointer; }, devices.path(),
            devices.probe({"event1", "event3"}));
        QCOMPARE(listener.start(), std::nullopt);
        QVERIFY(devices.heard("event0"));
        QVERIFY(!devices.heard("event1"));
        QVERIFY(!devices.heard("mouse0"));

        QVERIFY(!devices.add("event2").isEmpty());
        QVERIFY(!devices.add("event3").isEmpty());
        // Polled, because nodes added after the start are found by the listener's own thread
        // later.
        QTRY_VERIFY(devices.heard("event2"));
        {
            // Scoped so the writer closes at the block's end, which hangs up the pipe for the
            // listener.
            Writer writer(devices, "event2");
            QVERIFY(writer.open());
            QVERIFY(writer.write(bytes({press(BTN_RIGHT), report()})));
            QTRY_COMPARE(clicks.count(), 1);
        }
        // event3 was opened but refused by the probe.
        QVERIFY(!devices.heard("event3"));
        // Its writer gone, the device is closed; a new node of the same name is opened anew.
        QTRY_VERIFY(!devices.heard("event2"));
        // Removed and made again, a fresh FIFO with the same name.
        devices.removeNode("event2");
        QVERIFY(!devices.add("event2").isEmpty());
        QTRY_VERIFY(devices.heard("event2"));
        Writer again(devices, "event2");
        QVERIFY(again.open());
        QVERIFY(again.write(bytes({press(BTN_LEFT), report()})));
        QTRY_COMPARE(clicks.count(), 2);
        // Parenthesised because the list's comma would split the macro's arguments.
        QCOMPARE(clicks.buttons(), (QList {Button::Right, Button::Left}));
    }

    // Devices by the key and button codes the kernel announces for them, the filter's only
    // guide.
    void pointerDevices_data()
    {
        QTest::addColumn<QList<quint16>>("keys");
        QTest::addColumn<bool>("pointer");

        QTest::newRow("mouse") << QList<quint16> {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE}
                               << true;
        QTest::newRow("touchpad, one button under the pad")
            << QList<quint16> {BTN_LEFT, BTN_TOOL_FINGER, BTN_TOOL_DOUBLETAP, BTN_TOUCH} << true;
        QTest::newRow("trackball, right button only") << QList<quint16> {BTN_RIGHT} << true;
        QTest::newRow("keyboard") << QList<quint16> {KEY_ESC, KEY_A, KEY_Z, KEY_ENTER, KEY_SPACE}
                                  << false;
        // One node for both a keyboard and a mouse: its typing is never read.
        QTest::newRow("combined receiver")
            << QList<quint16> {KEY_Q, KEY_ENTER, BTN_LEFT, BTN_RIGHT} << false;
        QTest::newRow("keypad with a button") << QList<quint16> {KEY_KPDOT, BTN_LEFT} << false;
        // Media keys beside a button leave the device a pointer, while typing or keypad keys in
        // the rows above do not.
        QTest::newRow("media keys with a button")
            << QList<quint16> {KEY_VOLUMEUP, KEY_PLAYPAUSE, BTN_LEFT} << true;
        // BTN_TOUCH alone is not a pointer, though with BTN_TOOL_FINGER in the touchpad row it is.
        QTest::newRow("touchscreen") << QList<quint16> {BTN_TOUCH} << false;
        QTest::newRow("gamepad") << QList<quint16> {BTN_SOUTH, BTN_EAST, BTN_START} << false;
    }

    void pointerDevices()
    {
        QFETCH(QList<quint16>, keys);
        QFETCH(bool, pointer);
        // Freed by libevdev_free on every way out, including a failed QVERIFY returning early.
        const std::unique_ptr<libevdev, decltype(&libevdev_free)> device(libevdev_new(),
                                                                         &libevdev_free);
        QVERIFY(device);
        // Only EV_KEY codes are enabled; libevdev_enable_event_code returns 0 on success.
        for (const quint16 key : keys)
            QCOMPARE(libevdev_enable_event_code(device.get(), EV_KEY, key, nullptr), 0);
        QCOMPARE(EvdevClickListener::isPointerDevice(device.get()), pointer);
    }

    void readableWhenAPointerCanBeOpened()
    {
        Devices devices;
        // An empty folder has no pointer.
        QVERIFY(!EvdevClickListener::pointerReadable(devices.path(), devices.probe({})));
        QVERIFY(!devices.add("event1").isEmpty());
        // The only node is refused by the probe, so still none.
        QVERIFY(!EvdevClickListener::pointerReadable(devices.path(), devices.probe({"event1"})));
        QVERIFY(EvdevClickListener::pointerReadable(devices.path(), devices.probe({})));
        // What is not an input device is no pointer.
        QVERIFY(!EvdevClickListener::pointerReadable(devices.path()));
        QVERIFY(!EvdevClickListener::pointerReadable(devices.path() + "/missing"));
    }

    void missingFolderIsReported()
    {
        Clicks clicks;
        EvdevClickListener listener(
            clicks.handler(), [] { return pointer; }, QStringLiteral("/nonexistent/input"));
        const std::optional<QString> error = listener.start();
        QVERIFY(error);
        // The error names the folder that could not be read.
        QVERIFY2(error->contains("/nonexistent/input"), qPrintable(*error));
    }
};

// Runs the tests with a QCoreApplication, needing no display.
QTEST_GUILESS_MAIN(TestEvdevClickListener)
#include "tst_evdevclicklistener.moc"
