#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Files the application stores for itself: owner-only, and written whole or not at all.
namespace PrivateFile {

// Writes `data` to `path` in place of what was there. A write that fails, also one cut short by
// a full disk, leaves the file as it was. Returns what failed, or nothing.
std::optional<QString> write(const QString &path, const QByteArray &data);

} // namespace PrivateFile
