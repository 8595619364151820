/*
 * Runs the pipeline as a supervised child on the main thread. start() opens a run whose coroutine
 * asks the login PATH once, starts the built-in model server in built-in mode, ends leftover
 * pipelines off the main thread and launches. The child's output is posted back, logged, split
 * into lines and searched for the port announcement, which leads to confirmation through
 * /api/status. m_run ends a run's pending coroutines when stop() or start() bumps it; m_generation
 * drops output and exit notices of a process that is no longer current. Unplanned exits are
 * retried with doubling delays up to the limit, then the phase becomes crashed.
 */
#include "core/Supervisor.h"

#include "core/Background.h"
#include "core/ChildProcess.h"
#include "core/LocalHttp.h"
#include "core/Paths.h"
#include "core/ProcessTree.h"
#include "core/PythonLaunch.h"
#include "core/ServerConfig.h"
#include "core/ShellEnvironment.h"
#include "core/VelkoServer.h"

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QPointer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTcpServer>

#include <unistd.h>

namespace {

// Used when freePort() gets no port from the system.
constexpr quint16 fallbackPort = 8765;
// The grace reapOrphans() gives each leftover before it is killed.
constexpr auto leftoverGrace = std::chrono::seconds(3);
// After SIGKILL a process ends at once unless the kernel holds it; past this it is given up.
constexpr int exitAfterKillMs = 1000;

// 32 random bytes from the system generator, 64 hex characters; sent to the pipeline as
// VELKO_UI_TOKEN and with each request to it.
QString makeToken()
{
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words);
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char *>(words), sizeof words).toHex());
}

QString utcStamp()
{
    return QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss +0000"));
}

} // namespace

Supervisor::Supervisor(QObject *parent)
    : QObject(parent)
    , m_token(makeToken())
    , m_server(std::make_shared<VelkoServer>())
{ }

// Runs only when the object dies with a child still held; the child is passed to
// ChildProcess::release instead of being destroyed here.
Supervisor::~Supervisor()
{
    // Quitting stops the pipeline first; this only keeps a forgotten tree from outliving us.
    if (!m_process)
        return;
    if (m_process->isRunning())
        m_terminate(m_process->pid(), m_limits.stopGrace);
    ChildProcess::release(std::move(m_process));
}

void Supervisor::setTerminator(ProcessTree::Terminator terminate)
{
    // The same terminator ends the pipeline's tree and, through the server, the built-in server's.
    m_terminate = terminate;
    m_server->setTerminator(std::move(terminate));
}

pid_t Supervisor::pid() const
{
    return m_process ? m_process->pid() : 0;
}

void Supervisor::start()
{
    // m_launchPending also covers the wait between an exit and its scheduled restart.
    if (m_process || m_launchPending)
        return;
    m_stopping = false;
    m_launchPending = true;
    setPhase(Phase::starting());
    // A new run number makes coroutines of an earlier run find run != m_run after their next await
    // and stop.
    begin(++m_run);
}

QCoro::Task<> Supervisor::begin(quint64 run)
{
    // The future is made outside the co_await expression: GCC 12 destroys the captures of a
    // lambda temporary inside one twice.
    QPointer<Supervisor> self(this);
    // A login shell with slow start-up files may take seconds: never on the main thread.
    if (!m_loginPath) {
        // A probe that finds nothing leaves m_loginPath empty, so the next run asks the shell
        // again.
        QFuture<std::optional<QString>> probe = Background::run(
            [timeout = m_limits.loginPathTimeout] { return ShellEnvironment::loginPath(timeout); });
        const std::optional<QString> found = co_await probe;
        // After each await the object may be gone or the run ended by stop().
        if (!self || run != m_run)
            co_return;
        m_loginPath = found;
    }
    // The mode is read on every run, so a change takes effect at the next start.
    const bool builtin = ServerConfig::mode() == ServerConfig::Mode::Builtin;
    QFuture<std::optional<QString>> serverStart;
    std::optional<QString> serverFailure;
    if (builtin) {
        serverStart = startServer();
        serverFailure = co_await serverStart;
    }
    if (!self || run != m_run)
        co_return;
    // Outside built-in mode a server left from an earlier built-in run is stopped; serverFailure
    // stays empty and clears any old error.
    if (!builtin)
        m_server->stop();
    setServerError(serverFailure);
    co_await reapAndLaunch(run, QStringLiteral("could not start the pipeline: %1"));
}

QCoro::Task<> Supervisor::reapAndLaunch(quint64 run, QString failurePrefix)
{
    QPointer<Supervisor> self(this);
    // Runs on a background thread, since each leftover may take the full grace to end.
    QFuture<QList<pid_t>> reaping = Background::run(&Supervisor::reapOrphans);
    const QList<pid_t> reaped = co_await reaping;
    if (!self || run != m_run || m_stopping)
        co_return;
    if (!reaped.isEmpty()) {
        appendLines({QStringLiteral("stopped %1 pipeline(s) left by an earlier Velko AI that did "
                                    "not quit cleanly")
                         .arg(reaped.size())});
    }
    // Example: a missing launcher yields "could not start the pipeline: the pipeline's launcher is
    // missing from this build".
    if (const std::optional<QString> failure = launch()) {
        m_launchPending = false;
        setPhase(Phase::crashed(failurePrefix.arg(*failure)));
    }
}

QFuture<std::optional<QString>> Supervisor::startServer() const
{
    // The lambda holds its own copy of the shared pointer, so the server outlives the Supervisor
    // while the start blocks; the env file path is taken now, on the calling thread.
    return Background::run([server = m_server, envFile = ServerConfig::envFilePath(),
                            timeout = m_limits.serverTimeout] {
        return server->start(std::nullopt, std::nullopt, envFile, timeout);
    });
}

std::optional<QString> Supervisor::launch()
{
    if (auto failure = Paths::ensure())
        return failure;
    if (!QFileInfo::exists(launcher()))
        return QStringLiteral("the pipeline's launcher is missing from this build");
    // The probed port is released before the pipeline binds it.
    const int port = freePort().value_or(fallbackPort);

    ChildProcess::Invocation invocation;
    invocation.program = PythonLaunch::interpreter();
    // Python's -u keeps output unbuffered, so the port announcement arrives as soon as it is
    // printed.
    invocation.arguments = {
        QStringLiteral("-u"), launcher(),
        QDir(Paths::pipelineRoot()).filePath(QStringLiteral("webapp/server.py"))};
    invocation.workingDirectory = Paths::dataDir();
    invocation.environment = environment(port).toStringList();

    if (Paths::openLog(m_log, QStringLiteral("server.log")))
        writeLog(QStringLiteral("\n--- %1 starting pipeline on port %2\n")
                     .arg(utcStamp())
                     .arg(port)
                     .toUtf8());

    auto child = std::make_unique<ChildProcess>();
    // Raised before start() so each handler carries the number of this process.
    const quint64 generation = ++m_generation;
    // Drops any unfinished line of the previous process so it is not joined to the new output.
    m_lines.clear();
    // The handlers run on the child's threads; they only post to the main thread. The child is
    // ours and joins its threads when destroyed, and posted calls die with this object.
    auto failure = child->start(
        invocation,
        [this, generation](const QByteArray &bytes) {
            QMetaObject::invokeMethod(
                this, [this, generation, bytes] { consume(generation, bytes); },
                Qt::QueuedConnection);
        },
        [this, generation](int status) {
            QMetaObject::invokeMethod(
                this, [this, generation, status] { exited(generation, status); },
                Qt::QueuedConnection);
        });
    // On failure m_process stays empty and reapAndLaunch() clears m_launchPending.
    if (failure)
        return failure;
    m_process = std::move(child);
    m_launchPending = false;
    return std::nullopt;
}

void Supervisor::consume(quint64 generation, const QByteArray &raw)
{
    if (generation != m_generation)
        return;
    writeLog(raw);
    // m_lines.append returns the lines completed by these bytes.
    appendLines(m_lines.append(raw));
}

void Supervisor::appendLines(const QStringList &lines)
{
    if (lines.isEmpty())
        return;
    for (const QString &line : lines) {
        m_lastLines.append(line);
        // Only a Starting phase confirms an announcement; the confirm coroutine runs on without
        // being awaited here.
        if (const auto port = parsePort(line); port && m_phase.kind == Phase::Starting)
            confirm(*port, m_generation);
    }
    // Keeps the newest 40 lines.
    if (m_lastLines.size() > maxLastLines)
        m_lastLines.remove(0, m_lastLines.size() - maxLastLines);
    Q_EMIT lastLinesChanged();
}

void Supervisor::exited(quint64 generation, int status)
{
    if (generation != m_generation || !m_process)
        return;
    // Adds the unfinished last line the process wrote before exiting.
    appendLines(m_lines.flush());
    m_process.reset();
    writeLog(QStringLiteral("--- exited with status %1\n").arg(status).toUtf8());
    if (m_stopping) {
        setPhase(Phase::stopped());
        return;
    }

    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Exits older than the window no longer count against the limit.
    m_restarts.removeIf(
        [&](const QDateTime &when) { return when.msecsTo(now) >= m_limits.restartWindow.count(); });
    m_restarts.append(now);
    const int count = m_restarts.size();
    if (count <= m_limits.maxRestarts) {
        m_launchPending = true;
        setPhase(Phase::starting());
        // Delay doubles per counted exit: with defaults, exits 1, 2 and 3 within 120 s wait 1 s, 2
        // s and 4 s; a fourth within the window makes count 4 > 3 and the phase crashed.
        restartAfter(m_limits.firstRestartDelay * (1 << (count - 1)), m_run);
        return;
    }
    QString reason = QStringLiteral("the pipeline stopped %1 times in two minutes (status %2).\n")
                         .arg(count)
                         .arg(status);
    // The reason ends with up to the last six output lines.
    reason += m_lastLines.mid(qMax(0, m_lastLines.size() - 6)).join(u'\n');
    setPhase(Phase::crashed(reason));
}

QCoro::Task<> Supervisor::restartAfter(std::chrono::milliseconds delay, quint64 run)
{
    QPointer<Supervisor> self(this);
    co_await QCoro::sleepFor(delay);
    // A start() may have launched a pipeline during the sleep.
    if (!self || run != m_run || m_stopping || m_process)
        co_return;
    co_await reapAndLaunch(run, QStringLiteral("could not restart the pipeline: %1"));
}

QCoro::Task<> Supervisor::confirm(int port, quint64 generation)
{
    QPointer<Supervisor> self(this);
    // Copied before the first await so the loop does not read members of an object that may be
    // gone.
    const QString token = m_token;
    const int attempts = m_limits.confirmAttempts;
    const auto interval = m_limits.confirmInterval;
    const auto current = [&] {
        return self && generation == m_generation && m_phase.kind == Phase::Starting;
    };
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // Each request may take up to its 3-second limit, so with defaults confirmation can run
        // far past 50 × 100 ms.
        const int code = co_await status(port, token);
        if (!current())
            co_return;
        // Any other code, or no answer (0), is retried until the attempts run out.
        if (code == 200) {
            setPhase(Phase::running(port));
            co_return;
        }
        co_await QCoro::sleepFor(interval);
        if (!current())
            co_return;
    }
    setPhase(Phase::crashed(
        QStringLiteral("the pipeline started but did not answer on port %1").arg(port)));
}

QList<pid_t> Supervisor::stop()
{
    m_stopping = true;
    m_launchPending = false;
    // Ends the run's pending begin, reap and restart steps at their next check.
    ++m_run;
    if (!m_process) {
        setPhase(Phase::stopped());
        // With no pipeline only the built-in server is left to stop; its survivors are returned.
        return m_server->stop();
    }
    // Only a Running phase has a confirmed port to send the stop requests to; each blocks up to 2
    // seconds.
    if (m_phase.kind == Phase::Running) {
        postSync(m_phase.port, m_token, QStringLiteral("/api/run/stop"));
        postSync(m_phase.port, m_token, QStringLiteral("/api/record/stop"));
    }
    const pid_t pid = m_process->pid();
    QList<pid_t> survivors = m_terminate(pid, m_limits.stopGrace);
    // What this process still has queued for the main thread is dropped with its generation.
    ++m_generation;
    // After the grace the tree was killed, so a short wait is enough; a process still there is
    // kept in the survivors and handed to ChildProcess::release.
    if (m_process->waitForExit(exitAfterKillMs)) {
        writeLog(
            QStringLiteral("--- exited with status %1\n").arg(m_process->exitStatus()).toUtf8());
        m_process.reset();
    } else {
        writeLog(QStringLiteral("--- did not end after SIGKILL; left behind\n").toUtf8());
        if (!survivors.contains(pid))
            survivors.append(pid);
        ChildProcess::release(std::move(m_process));
    }
    m_lines.clear();
    setPhase(Phase::stopped());
    // The built-in server's survivors are added to the pipeline's.
    survivors += m_server->stop();
    return survivors;
}

QProcessEnvironment Supervisor::environment(int port) const
{
    QProcessEnvironment env = PythonLaunch::environment();
    // Search order: the interpreter's bin directory, the bundled opencode directory, the login
    // PATH, then fixed directories.
    env.insert(QStringLiteral("PATH"),
               ShellEnvironment::pipelinePath(Paths::pythonHome() + QStringLiteral("/bin"),
                                              {Paths::opencodeBin()}, m_loginPath));
    env.insert(QStringLiteral("VELKO_HOME"), Paths::dataDir());
    env.insert(QStringLiteral("VELKO_UI_TOKEN"), m_token);
    env.insert(QStringLiteral("VELKO_HOST_SOCKET"), Paths::controlSocket());
    env.insert(QStringLiteral("PORT"), QString::number(port));
    env.insert(QStringLiteral("VELKO_PYTHON"), PythonLaunch::interpreter());
    // reapOrphans() compares this with a pipeline's actual parent to tell a leftover.
    env.insert(QStringLiteral("VELKO_PARENT_PID"), QString::number(::getpid()));
    env.remove(QStringLiteral("VELKO_DEV"));
    std::optional<QString> builtinURL;
    if (const auto serverPort = m_server->port())
        builtinURL = QStringLiteral("http://127.0.0.1:%1").arg(*serverPort);
    // Later inserts override earlier ones: configured entries, then extra entries; the removals
    // that follow win over both.
    const ServerConfig::Entries configured = ServerConfig::pipelineEnv(builtinURL);
    for (auto it = configured.cbegin(); it != configured.cend(); ++it)
        env.insert(it.key(), it.value());
    for (auto it = m_extraEnv.cbegin(); it != m_extraEnv.cend(); ++it)
        env.insert(it.key(), it.value());
    // The pipeline never sees a provider key, whoever set it.
    for (const QString &name : Provider::keyVariables())
        env.remove(name);
    env.remove(QStringLiteral("VELKO_API_TOKENS"));
    return env;
}

std::optional<quint16> Supervisor::freePort()
{
    QTcpServer probe;
    // Port 0 lets the system choose a free local port; a result of 0 counts as none.
    if (!probe.listen(QHostAddress(QHostAddress::LocalHost), 0))
        return std::nullopt;
    const quint16 port = probe.serverPort();
    probe.close();
    return port ? std::optional(port) : std::nullopt;
}

QString Supervisor::launcher()
{
    return QDir(Paths::pipelineRoot()).filePath(QStringLiteral("webapp/launch_pipeline.py"));
}

QCoro::Task<int> Supervisor::status(int port, std::optional<QString> token)
{
    const LocalHttp::Answer answer =
        co_await LocalHttp::get(LocalHttp::sharedManager(), port, QStringLiteral("/api/status"),
                                token.value_or(QString()), std::chrono::seconds(3));
    co_return answer.status;
}

void Supervisor::postSync(int port, const QString &token, const QString &path)
{
    LocalHttp::request(quint16(port), "POST", path,
                       {{"X-Velko-Token", token.toUtf8()}, {"Content-Type", "application/json"}},
                       "{}", std::chrono::seconds(2));
}

std::optional<int> Supervisor::parsePort(const QString &line)
{
    static const QRegularExpression announcement(QStringLiteral("http://127\\.0\\.0\\.1:(\\d+)"));
    const QRegularExpressionMatch match = announcement.match(line);
    if (!match.hasMatch())
        return std::nullopt;
    bool ok = false;
    const int port = match.captured(0).split(u':').last().toInt(&ok);
    if (!ok || port < 1 || port > 65535)
        return std::nullopt;
    return port;
}

QList<pid_t> Supervisor::reapOrphans()
{
    const QString pythonHome = Paths::pythonHome();
    const pid_t self = ::getpid();
    QList<pid_t> reaped;
    // A candidate is a process whose command starts with the bundled interpreter's home and
    // mentions server.py.
    for (const ProcessTree::Entry &entry : ProcessTree::snapshot()) {
        if (entry.pid == self)
            continue;
        const auto command = ProcessTree::command(entry.pid);
        if (!command || !command->startsWith(pythonHome) ||
            !command->contains(QLatin1String("server.py")))
            continue;
        // An orphan is adopted by init or by the nearest subreaper (often the user's service
        // manager): either way its parent is no longer the application that started it.
        bool leftBehind = entry.ppid == 1;
        if (!leftBehind) {
            // Example: launched with VELKO_PARENT_PID=500, then adopted by a subreaper 1200, so
            // 500 != 1200 marks it a leftover. When the variable cannot be read, ok stays false
            // and the process is kept.
            const auto parent =
                ProcessTree::environment(entry.pid, QStringLiteral("VELKO_PARENT_PID"));
            bool ok = false;
            const int parentPid = parent ? parent->toInt(&ok) : 0;
            leftBehind = ok && parentPid != entry.ppid;
        }
        if (!leftBehind)
            continue;
        ProcessTree::terminate(entry.pid, leftoverGrace);
        reaped.append(entry.pid);
    }
    return reaped;
}

void Supervisor::setPhase(const Phase &phase)
{
    // Signals fire only on a real change.
    if (m_phase == phase)
        return;
    m_phase = phase;
    Q_EMIT phaseChanged(m_phase);
}

void Supervisor::setServerError(const std::optional<QString> &error)
{
    if (m_serverError == error)
        return;
    m_serverError = error;
    Q_EMIT serverErrorChanged();
}

void Supervisor::writeLog(const QByteArray &bytes)
{
    if (!m_log.isOpen())
        return;
    m_log.write(bytes);
    // Flushed on each write so the log holds every byte already received.
    m_log.flush();
}
