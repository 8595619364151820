#pragma once

#include <QString>

#include <optional>

// A folder only this user can enter, for files that others must neither read nor replace (a
// local socket, for one, when the only place for it is the shared temporary directory).
namespace PrivateFolder {

// Creates `path` owner-only (0700) when it is missing. An existing one must be a real folder
// (not a symbolic link) of this user; one that others can enter is tightened to 0700. Returns
// why the folder cannot be used, or nothing when it can.
std::optional<QString> ensure(const QString &path);

} // namespace PrivateFolder
