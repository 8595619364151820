#include "platform/linux/wayland/EvdevClickListener.h"

#include "platform/WallClock.h"

#include <QDir>
#include <QFile>

#include <libevdev/libevdev.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

bool isEventNode(const QString &name)
{
    return name.startsWith(QLatin1String("event"));
}

int openDevice(const QString &path)
{
    return ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

} // namespace

EvdevClickListener::EvdevClickListener(Handler handler, Position position, QString directory,
                                       Probe probe)
    : m_handler(std::move(handler))
    , m_position(std::move(position))
    , m_directory(std::move(directory))
    , m_probe(std::move(probe))
{ }

EvdevClickListener::~EvdevClickListener()
{
    if (m_thread.joinable()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_wake, &one, sizeof one);
        m_thread.join();
    }
    for (const Device &device : m_devices)
        ::close(device.fd);
    if (m_inotify >= 0)
        ::close(m_inotify);
    if (m_wake >= 0)
        ::close(m_wake);
}

bool EvdevClickListener::isPointer(int fd)
{
    libevdev *device = nullptr;
    if (libevdev_new_from_fd(fd, &device) < 0)
        return false;
    const bool pointer = isPointerDevice(device);
    libevdev_free(device);
    return pointer;
}

bool EvdevClickListener::isPointerDevice(const libevdev *device)
{
    bool keys = false;
    // The main block of a keyboard, Escape to the keypad's dot.
    for (unsigned code = KEY_ESC; code <= KEY_KPDOT && !keys; ++code)
        keys = libevdev_has_event_code(device, EV_KEY, code);
    const bool buttons = libevdev_has_event_code(device, EV_KEY, BTN_LEFT) ||
        libevdev_has_event_code(device, EV_KEY, BTN_RIGHT);
    return buttons && !keys;
}

bool EvdevClickListener::pointerReadable(const QString &directory, const Probe &probe)
{
    const QStringList names = QDir(directory).entryList(QDir::System | QDir::Files);
    for (const QString &name : names) {
        if (!isEventNode(name))
            continue;
        const int fd = openDevice(QDir(directory).filePath(name));
        if (fd < 0)
            continue;
        const bool pointer = probe(fd);
        ::close(fd);
        if (pointer)
            return true;
    }
    return false;
}

std::optional<QString> EvdevClickListener::start()
{
    m_wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (m_wake < 0 || m_inotify < 0)
        return QStringLiteral("could not watch the input devices: %1").arg(qt_error_string(errno));
    // Created, made readable (the desktop's device manager sets access after creating the node),
    // removed.
    if (::inotify_add_watch(m_inotify, QFile::encodeName(m_directory).constData(),
                            IN_CREATE | IN_ATTRIB | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM) < 0)
        return QStringLiteral("could not watch %1: %2").arg(m_directory, qt_error_string(errno));
    scan();
    m_thread = std::thread([this] { run(); });
    return std::nullopt;
}

void EvdevClickListener::scan()
{
    const QStringList names = QDir(m_directory).entryList(QDir::System | QDir::Files);
    for (const QString &name : names)
        add(name);
}

void EvdevClickListener::add(const QString &name)
{
    if (!isEventNode(name))
        return;
    for (const Device &device : m_devices) {
        if (device.name == name)
            return;
    }
    const int fd = openDevice(QDir(m_directory).filePath(name));
    if (fd < 0)
        return;
    if (!m_probe(fd)) {
        ::close(fd);
        return;
    }
    m_devices.push_back({name, fd, {}, false});
}

void EvdevClickListener::remove(const QString &name)
{
    for (auto it = m_devices.begin(); it != m_devices.end(); ++it) {
        if (it->name == name) {
            ::close(it->fd);
            m_devices.erase(it);
            return;
        }
    }
}

void EvdevClickListener::run()
{
    pthread_setname_np(pthread_self(), "velko.clicks");
    std::vector<pollfd> polled;
    for (;;) {
        polled.clear();
        polled.push_back({m_wake, POLLIN, 0});
        polled.push_back({m_inotify, POLLIN, 0});
        for (const Device &device : m_devices)
            polled.push_back({device.fd, POLLIN, 0});
        if (::poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (polled[0].revents)
            return;
        // Devices first, by index, before the folder's news changes the list.
        std::vector<QString> gone;
        for (size_t i = 2; i < polled.size(); ++i) {
            if (polled[i].revents && !read(m_devices[i - 2]))
                gone.push_back(m_devices[i - 2].name);
        }
        for (const QString &name : gone)
            remove(name);
        if (polled[1].revents & POLLIN) {
            alignas(inotify_event) std::array<char, 4096> buffer {};
            ssize_t length = 0;
            while ((length = ::read(m_inotify, buffer.data(), buffer.size())) > 0) {
                for (ssize_t at = 0; at < length;) {
                    const auto *event = reinterpret_cast<const inotify_event *>(buffer.data() + at);
                    const QString name = event->len ? QFile::decodeName(event->name) : QString();
                    if (event->mask & (IN_DELETE | IN_MOVED_FROM))
                        remove(name);
                    else if (!name.isEmpty())
                        add(name);
                    at += ssize_t(sizeof(inotify_event)) + event->len;
                }
            }
        }
    }
}

bool EvdevClickListener::read(Device &device)
{
    std::array<char, 64 * sizeof(input_event)> buffer {};
    for (;;) {
        const ssize_t length = ::read(device.fd, buffer.data(), buffer.size());
        if (length < 0)
            return errno == EAGAIN || errno == EINTR;
        // The end of a stream that is not a device: its writer is gone.
        if (length == 0)
            return false;
        device.pending.append(buffer.data(), length);
        const qsizetype whole =
            device.pending.size() / qsizetype(sizeof(input_event)) * qsizetype(sizeof(input_event));
        for (qsizetype at = 0; at < whole; at += qsizetype(sizeof(input_event))) {
            input_event event {};
            std::memcpy(&event, device.pending.constData() + at, sizeof event);
            if (event.type == EV_SYN) {
                if (event.code == SYN_DROPPED)
                    device.dropped = true;
                else if (event.code == SYN_REPORT)
                    device.dropped = false;
                continue;
            }
            // Presses only; a release or a key's repeat is no click.
            if (device.dropped || event.type != EV_KEY || event.value != 1)
                continue;
            if (event.code == BTN_LEFT)
                m_handler(Button::Left, WallClock::now(), m_position());
            else if (event.code == BTN_RIGHT)
                m_handler(Button::Right, WallClock::now(), m_position());
        }
        device.pending.remove(0, whole);
    }
}
