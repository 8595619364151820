#pragma once

#include "platform/ClickListener.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>
#include <thread>
#include <vector>

// Left and right presses read from the input devices themselves, for desktops that share no
// pointer events with applications. Only devices with pointer buttons and no typing keys are
// kept open, and never grabbed: the desktop goes on receiving every event. Devices plugged in
// later (or made readable later) are picked up as they appear in the folder.
struct libevdev;

class EvdevClickListener final : public ClickListener
{
public:
    // Where the pointer is when a press arrives, if anything knows: the devices report motions,
    // not positions.
    using Position = std::function<std::optional<QPoint>()>;
    // Whether the device open at `fd` (read-only) is one to listen to.
    using Probe = std::function<bool(int fd)>;

    explicit EvdevClickListener(Handler handler, Position position,
                                QString directory = QStringLiteral("/dev/input"),
                                Probe probe = &isPointer);
    ~EvdevClickListener() override;

    EvdevClickListener(const EvdevClickListener &) = delete;
    EvdevClickListener &operator=(const EvdevClickListener &) = delete;

    // Starts listening; a message when the folder cannot be watched.
    std::optional<QString> start();

    // A device with a left or right button and no letter keys: mice, touchpads' buttons,
    // trackballs; never a keyboard, even one with a pointing stick.
    static bool isPointer(int fd);
    // The same, for a device as libevdev describes it.
    static bool isPointerDevice(const libevdev *device);
    // Whether this user can open at least one pointer device in `directory`.
    static bool pointerReadable(const QString &directory = QStringLiteral("/dev/input"),
                                const Probe &probe = &isPointer);

private:
    struct Device
    {
        QString name;
        int fd = -1;
        QByteArray pending; // part of a record, from a reader that is not a device
        bool dropped = false; // events were lost: skip until the next report
    };

    void run();
    void scan();
    void add(const QString &name);
    void remove(const QString &name);
    // False when the device went away.
    bool read(Device &device);

    Handler m_handler;
    Position m_position;
    QString m_directory;
    Probe m_probe;
    int m_inotify = -1;
    int m_wake = -1;
    std::vector<Device> m_devices; // the listener's thread only, once started
    std::thread m_thread;
};
