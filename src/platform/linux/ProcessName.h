#pragma once

#include <QString>

// The name of a running program, for applications whose windows do not name them.
namespace ProcessName {

// The file name of its executable, or the kernel's short name where that cannot be read; empty
// for a process that is gone or not ours to read.
QString of(qint64 pid);

} // namespace ProcessName
