#pragma once

#include <QString>

#include <optional>

class QFile;

// Every location the application reads or writes, computed afresh from the environment on each
// call. Overrides (VELKO_DATA_DIR, VELKO_REPO, VELKO_PYTHON_HOME, VELKO_OPENCODE_HOME) count only
// when set and non-empty.
namespace Paths {

QString dataDir();
QString logsDir();
QString pycacheDir();
QString controlSocket();
QString pythonHome();
QString serverRoot();
QString pipelineRoot();
QString opencodeBin();

// <prefix>/share/velko-ai for an executable at <prefix>/bin.
QString bundleResources();
// The per-user runtime directory, else the system temporary directory.
QString runtimeDir();
// Where this user's local sockets live: the runtime directory, else a folder of this user's in
// the temporary directory (PrivateFolder::ensure makes it before use).
QString socketDir();

// Creates dataDir, logsDir and pycacheDir, owner-only (0700) also when they exist already.
// Returns the first failure's message, or nothing on success.
std::optional<QString> ensure();
// Creates `dir` with its parents and makes it owner-only; the failure's message, if any.
std::optional<QString> ownerOnlyDir(const QString &dir);
// Opens logsDir/`name` for appending, owner-only (0600) whether it is new or was left by an
// older version with a wider mode. False when the log cannot be opened.
bool openLog(QFile &file, const QString &name);

} // namespace Paths
