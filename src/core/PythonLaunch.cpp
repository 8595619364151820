/*
 * Builds the command and environment shared by child interpreters: the bundled python3 under the
 * Python home, and a copy of this process's environment with interpreter settings added, which
 * callers may still extend or override.
 */
#include "core/PythonLaunch.h"

#include "core/Paths.h"

namespace PythonLaunch {

QString interpreter()
{
    return Paths::pythonHome() + QStringLiteral("/bin/python3");
}

QProcessEnvironment environment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PYTHONHOME"), Paths::pythonHome());
    env.insert(QStringLiteral("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
    env.insert(QStringLiteral("PYTHONPYCACHEPREFIX"), Paths::pycacheDir());
    env.insert(QStringLiteral("PYTHONUNBUFFERED"), QStringLiteral("1"));
    return env;
}

} // namespace PythonLaunch
