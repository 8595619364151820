#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The desktop's own settings panels and file manager, reached through their desktop entries and
// D-Bus names, since each desktop names them differently.
namespace DesktopSettings {

enum class Panel { Notifications, Startup };

// The first of these desktop entries that is installed, as a path.
std::optional<QString> locate(const QStringList &entries);
// Starts the first installed entry of the list; false when none is installed or it failed.
bool launch(const QStringList &entries);
// Opens the desktop's settings for `panel`; false when this desktop has none.
bool open(Panel panel);
// Shows `path` selected in the file manager, or opens its folder where none can select.
void reveal(const QString &path);

} // namespace DesktopSettings
