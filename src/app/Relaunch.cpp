#include "app/Relaunch.h"

#include "app/AppModel.h"
#include "core/AppLog.h"

#include <QCoreApplication>
#include <QProcess>

#include <unistd.h>

namespace Relaunch {

void now(AppModel &model, const QString &executable)
{
    // The shell receives the executable and arguments as its own arguments, never as text to
    // parse, so paths with spaces or quotes arrive intact.
    const QString waiter =
        QStringLiteral("while kill -0 \"$1\" 2>/dev/null; do sleep 0.1; done; shift; exec \"$@\"");
    QStringList arguments {
        QStringLiteral("-c"), waiter, QStringLiteral("velko-relaunch"), QString::number(::getpid()),
        executable.isEmpty() ? QCoreApplication::applicationFilePath() : executable};
    arguments << QCoreApplication::arguments().mid(1);
    if (!QProcess::startDetached(QStringLiteral("/bin/sh"), arguments)) {
        AppLog::write(QStringLiteral("relaunch: could not start the watcher"));
        return;
    }
    model.setQuitting();
    model.requestQuit();
}

} // namespace Relaunch
