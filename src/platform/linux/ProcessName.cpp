/*
 * Names a process by the file name its /proc exe link points to, or by its trimmed comm entry when
 * that link cannot be read.
 */
#include "platform/linux/ProcessName.h"

#include <QFile>
#include <QFileInfo>

namespace ProcessName {

QString of(qint64 pid)
{
    if (pid <= 0)
        return {};
    const QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
    if (!exe.isEmpty())
        return QFileInfo(exe).fileName();
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(comm.readAll()).trimmed();
}

} // namespace ProcessName
