#include "core/VelkoServer.h"

#include "core/ChildProcess.h"
#include "core/LocalHttp.h"
#include "core/Paths.h"
#include "core/ProcessTree.h"
#include "core/PythonLaunch.h"
#include "core/ServerConfig.h"
#include "core/ShellEnvironment.h"
#include "core/Supervisor.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QTimeZone>

#include <thread>

namespace {

// The number of output lines kept, which both consume and start trim to.
constexpr int maxLines = 30;
// Used only when Supervisor::freePort finds no port.
constexpr quint16 fallbackPort = 8787;
constexpr auto pollStep = std::chrono::milliseconds(150);
// The grace period handed to the terminator along with the pid.
constexpr auto stopGrace = std::chrono::seconds(3);
// After SIGKILL a process ends at once unless the kernel holds it; past this it is given up.
constexpr int exitAfterKillMs = 1000;

} // namespace

VelkoServer::VelkoServer() = default;

VelkoServer::~VelkoServer()
{
    stop();
}

std::optional<quint16> VelkoServer::port() const
{
    std::lock_guard lock(m_mutex);
    return m_port;
}

pid_t VelkoServer::pid() const
{
    std::lock_guard lock(m_mutex);
    return m_process ? m_process->pid() : 0;
}

QStringList VelkoServer::lastLines() const
{
    std::lock_guard lock(m_mutex);
    return m_lastLines;
}

QProcessEnvironment VelkoServer::environment(quint16 port, std::optional<Provider> provider,
                                             const std::optional<QString> &key,
                                             const QString &envFile)
{
    QProcessEnvironment env = PythonLaunch::environment();
    // The built-in keys go in first, so the provider, PATH and server settings inserted after them
    // override any variable of the same name.
    const ServerConfig::Entries keys = ServerConfig::builtinKeys();
    for (auto it = keys.cbegin(); it != keys.cend(); ++it)
        env.insert(it.key(), it.value());
    if (provider) {
        env.insert(QStringLiteral("VELKO_PROVIDER"), provider->rawValue());
        // The key is set only when the provider names a key variable and a key was given;
        // otherwise whatever value the base environment holds is kept.
        if (const auto keyVar = provider->keyVar(); keyVar && key)
            env.insert(*keyVar, *key);
    }
    const QString inherited = env.value(QStringLiteral("PATH"));
    env.insert(QStringLiteral("PATH"),
               ShellEnvironment::pipelinePath(Paths::pythonHome() + QStringLiteral("/bin"), {},
                                              inherited.isEmpty() ? std::nullopt
                                                                  : std::optional(inherited)));
    env.insert(QStringLiteral("VELKO_SERVER_ENV"), envFile);
    env.insert(QStringLiteral("VELKO_SERVER_HOST"), QStringLiteral("127.0.0.1"));
    env.insert(QStringLiteral("VELKO_SERVER_PORT"), QString::number(port));
    env.insert(QStringLiteral("VELKO_PARENT_PID"), QString::number(::getpid()));
    // Removed after everything else, so this variable never reaches the server even if it came in
    // with the inherited environment.
    env.remove(QStringLiteral("VELKO_API_TOKENS"));
    return env;
}

bool VelkoServer::healthy(quint16 port)
{
    // Healthy means HTTP 200 from /v1/health within 1.5 seconds; any other status or no answer
    // counts as not healthy.
    return LocalHttp::request(port, "GET", QStringLiteral("/v1/health"), {}, QByteArray(),
                              std::chrono::milliseconds(1500)) == 200;
}

void VelkoServer::consume(const QByteArray &bytes)
{
    // Runs from the child's output callback, which may be on another thread, hence the lock.
    std::lock_guard lock(m_mutex);
    if (m_log.isOpen()) {
        m_log.write(bytes);
        m_log.flush();
    }
    // Only complete lines come out of the buffer. With 28 lines stored and 5 new ones, the 3
    // oldest are dropped to keep 30.
    m_lastLines += m_lines.append(bytes);
    if (m_lastLines.size() > maxLines)
        m_lastLines.remove(0, m_lastLines.size() - maxLines);
}

void VelkoServer::setTerminator(ProcessTree::Terminator terminate)
{
    std::lock_guard lock(m_mutex);
    m_terminate = std::move(terminate);
}

std::optional<QString> VelkoServer::start(std::optional<Provider> provider,
                                          const std::optional<QString> &key, const QString &envFile,
                                          std::chrono::milliseconds timeout)
{
    const QString stopped = QStringLiteral("the built-in server was stopped while starting");
    // Snapshot of the stop counter. Any stop() after this point raises the counter and makes this
    // start give up.
    quint64 stops = 0;
    {
        std::lock_guard lock(m_mutex);
        // A server that is already running counts as success, so a repeated start never spawns a
        // second one.
        if (m_process)
            return std::nullopt;
        stops = m_stops;
    }
    const QString script = QDir(Paths::serverRoot()).filePath(QStringLiteral("app.py"));
    if (!QFileInfo::exists(script) || !QFileInfo::exists(Supervisor::launcher()))
        return QStringLiteral("the built-in server is missing from this build");
    Paths::ensure();
    // Example: when no free port is found, the server is told to use 8787.
    const quint16 port = Supervisor::freePort().value_or(fallbackPort);

    ChildProcess::Invocation invocation;
    invocation.program = PythonLaunch::interpreter();
    invocation.arguments = {QStringLiteral("-u"), Supervisor::launcher(), script};
    invocation.workingDirectory = Paths::dataDir();
    invocation.environment = environment(port, provider, key, envFile).toStringList();

    auto child = std::make_shared<ChildProcess>();
    {
        std::lock_guard lock(m_mutex);
        // Partial output left from an earlier run is discarded, while m_lastLines is kept.
        m_lines.clear();
        if (Paths::openLog(m_log, QStringLiteral("velko-server.log"))) {
            const QString stamp = QDateTime::currentDateTimeUtc().toString(
                QStringLiteral("yyyy-MM-dd HH:mm:ss +0000"));
            m_log.write(QStringLiteral("\n--- %1 built-in server on port %2\n")
                            .arg(stamp)
                            .arg(port)
                            .toUtf8());
            m_log.flush();
        }
    }
    if (const auto failure =
            child->start(invocation, [this](const QByteArray &bytes) { consume(bytes); }, {})) {
        return QStringLiteral("could not start the built-in server: %1").arg(*failure);
    }
    bool superseded = false;
    ProcessTree::Terminator terminate;
    {
        std::lock_guard lock(m_mutex);
        // A stop while the environment was read or the child spawned found nothing to end; a
        // start that came after that stop may have stored a server of its own already.
        superseded = m_stops != stops || m_process;
        if (superseded) {
            // The losing child is ended outside the lock, with the terminator that was read under
            // it.
            terminate = m_terminate;
        } else {
            m_process = child;
            m_port = port;
        }
    }
    if (superseded) {
        end(child, terminate);
        return stopped;
    }

    // Each round checks ownership, exit and health. A round takes 150 ms plus up to 1.5 s for the
    // health request, so the deadline can be overrun by about that much.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(m_mutex);
            // A stop() has taken the process out meanwhile, so this start reports itself stopped
            // and that stop ends the child.
            if (m_process != child)
                return stopped;
        }
        if (!child->isRunning()) {
            child->waitForExit(); // its last output is in lastLines once the exit is reported
            std::lock_guard lock(m_mutex);
            if (m_process == child)
                m_process.reset();
            // The last words before an exit often lack their line feed.
            m_lastLines += m_lines.flush();
            if (m_lastLines.size() > maxLines)
                m_lastLines.remove(0, m_lastLines.size() - maxLines);
            // Only the last three lines go into the message, joined by spaces.
            return QStringLiteral("the built-in server exited: ") +
                m_lastLines.mid(qMax(0, m_lastLines.size() - 3)).join(u' ');
        }
        if (healthy(port))
            return std::nullopt;
        std::this_thread::sleep_for(pollStep);
    }
    // On a timeout the child stays stored, so port() and pid() still report it and a later stop()
    // ends it.
    return QStringLiteral("the built-in server did not answer on port %1").arg(port);
}

QList<pid_t> VelkoServer::stop()
{
    std::shared_ptr<ChildProcess> child;
    ProcessTree::Terminator terminate;
    {
        std::lock_guard lock(m_mutex);
        // Raising the counter under the same lock that takes the process lets a concurrent start()
        // see the stop.
        ++m_stops;
        child = std::move(m_process);
        m_process.reset();
        m_port.reset();
        terminate = m_terminate;
    }
    // The tree is ended outside the lock because ending it blocks for the grace period plus up to
    // a second.
    if (!child)
        return {};
    return end(child, terminate);
}

QList<pid_t> VelkoServer::end(std::shared_ptr<ChildProcess> child,
                              const ProcessTree::Terminator &terminate)
{
    const pid_t pid = child->pid();
    QList<pid_t> survivors = terminate(pid, stopGrace);
    // If the child has not exited within a second, its pid is added to the terminator's survivors,
    // and the child object goes to ChildProcess::release instead of being dropped here.
    if (!child->waitForExit(exitAfterKillMs)) {
        if (!survivors.contains(pid))
            survivors.append(pid);
        ChildProcess::release(std::move(child));
    }
    return survivors;
}
