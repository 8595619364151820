#pragma once

#include "core/Permission.h"

#include <QString>

#include <optional>

// What the permissions list says about each permission on this desktop. Most permissions cannot
// be asked for here: their row then tells what to do instead of offering a button.
namespace PermissionTexts {

struct Row
{
    QString title; // with "  (optional)" for one that is not required
    QString explanation;
    std::optional<QString> note; // what to do, when it is not granted
    std::optional<QString> button; // none when there is nothing to press
    bool operator==(const Row &) const = default;
};

// Where a permission comes from differs between the two kinds of desktop session.
enum class Session { X11, Wayland };
// This process's session, as the screen source is chosen.
Session session();

// The permission's name and what it is for; the settings page shows them too.
QString title(Permission::Kind kind);
QString explanation(Permission::Kind kind, Session session = PermissionTexts::session());

// `hasSettings`: the desktop has a settings panel for it.
Row row(Permission permission, Permission::State state, bool hasSettings,
        Session session = PermissionTexts::session());

// The restart row is shown when the user turned accessibility on from the list and it was off
// when this process started: applications open before (this one too) are read only after a
// restart.
bool restartShown(bool askedFromList, Permission::State now, Permission::State atLaunch);
inline const QString restartText = QStringLiteral(
    "Applications that were already open, Velko AI among them, show their controls only after "
    "they restart.");

} // namespace PermissionTexts
