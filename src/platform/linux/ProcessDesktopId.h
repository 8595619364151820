#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The desktop entry a running process was started from, as its launcher left it: for windows
// whose toolkit does not say which application they belong to (Wayland clients).
namespace ProcessDesktopId {

// The desktop id without ".desktop", e.g. "firefox-esr" or "org.gnome.TextEditor".
std::optional<QString> of(qint64 pid);

// From the control group a session's launcher puts each application in
// ("app-gnome-firefox\x2desr-4242.scope"), given the content of /proc/PID/cgroup.
std::optional<QString> fromCgroup(const QByteArray &cgroup);
// From the variables GLib's launcher sets, given /proc/PID/environ: only for the process it
// started, not for the children that inherited them.
std::optional<QString> fromEnvironment(const QByteArray &variables, qint64 pid);

} // namespace ProcessDesktopId
