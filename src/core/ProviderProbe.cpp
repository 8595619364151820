/*
 * Checks whether a model backend answers by running a short script in the bundled interpreter and
 * reading its last OK or FAIL line. remote() and builtin() hand the blocking work to
 * Background::run and await its future. run() starts the interpreter with the extra environment
 * and enforces the timeout, and parse() turns the output and exit status into a Result.
 * probeBuiltin() writes a temporary env file, starts a built-in server with it, and runs the check
 * against that server's local port. It then stops the server and deletes the file.
 */
#include "core/ProviderProbe.h"

#include "core/Background.h"
#include "core/ChildProcess.h"
#include "core/Paths.h"
#include "core/ProcessTree.h"
#include "core/PythonLaunch.h"
#include "core/VelkoServer.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QSaveFile>
#include <QStringList>
#include <QUuid>

namespace {

constexpr auto killGrace = std::chrono::seconds(1);

// The script signals with an "OK " or "FAIL " prefix and exits nonzero on failure. parse() depends
// on those exact prefixes, so any change to them here must be made there too.
const char checkScript[] = R"(import sys
import llm
state, detail = llm.backend_status()
if state != "ok":
    print("FAIL " + str(detail))
    sys.exit(1)
if not llm._invoke("Reply with the single word: ready", max_tokens=8):
    print("FAIL " + (llm.LAST_ERROR or "the model did not answer"))
    sys.exit(1)
print("OK " + str(llm.resolved_model()))
)";

bool present(const std::optional<QString> &text)
{
    return text && !text->isEmpty();
}

} // namespace

namespace ProviderProbe {

Result parse(const QString &output, int status)
{
    // Empty lines are dropped, so a trailing newline never becomes the last line.
    const QStringList lines = output.split(u'\n', Qt::SkipEmptyParts);
    if (status == 0) {
        // An OK line counts only with status 0, and the last one wins. For example, "OK m1\n" with
        // status 0 gives {true, "m1"}.
        for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
            if (it->startsWith(QLatin1String("OK ")))
                return {true, it->mid(3)};
        }
    }
    // Otherwise the last FAIL line gives the reason, whatever the status. For example, "FAIL no
    // key" with status 1 gives {false, "no key"}.
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        if (it->startsWith(QLatin1String("FAIL ")))
            return {false, it->mid(5)};
    }
    if (lines.isEmpty())
        return {false, QStringLiteral("the check exited with status %1").arg(status)};
    // With neither prefix, up to the last three lines become the reason, such as the tail of a
    // traceback. qMax keeps the start at 0 when there are fewer lines.
    return {false, lines.mid(qMax(0, lines.size() - 3)).join(u'\n')};
}

Result run(const QMap<QString, QString> &env, std::chrono::milliseconds timeout)
{
    Paths::ensure();
    QProcessEnvironment environment = PythonLaunch::environment();
    // These are set after the base environment and before `env`, so a caller's entries override
    // them.
    environment.insert(QStringLiteral("PYTHONPATH"), Paths::pipelineRoot());
    environment.insert(QStringLiteral("VELKO_HOME"), Paths::dataDir());
    for (auto it = env.cbegin(); it != env.cend(); ++it)
        environment.insert(it.key(), it.value());

    ChildProcess::Invocation invocation;
    invocation.program = PythonLaunch::interpreter();
    invocation.arguments = {QStringLiteral("-c"), QString::fromUtf8(checkScript)};
    invocation.workingDirectory = Paths::dataDir();
    invocation.environment = environment.toStringList();

    // The output handler runs on the child's reader thread; waitForExit() orders it before us.
    QByteArray output;
    ChildProcess child;
    if (const auto failure =
            child.start(invocation, [&output](const QByteArray &bytes) { output += bytes; }, {}))
        return {false, *failure};
    // On timeout the whole process tree is terminated with a one-second grace. It is then waited
    // on again so the output handler is finished with `output` before that variable goes out of
    // scope.
    if (!child.waitForExit(int(timeout.count()))) {
        ProcessTree::terminate(child.pid(), killGrace);
        child.waitForExit();
        return {false,
                QStringLiteral("no answer within %1s")
                    .arg(std::chrono::duration_cast<std::chrono::seconds>(timeout).count())};
    }
    return parse(QString::fromUtf8(output), child.exitStatus());
}

Result probeBuiltin(Provider provider, const std::optional<QString> &key,
                    const std::optional<QString> &awsProfile,
                    const std::optional<QString> &awsRegion, std::chrono::milliseconds timeout)
{
    // A random name under the runtime directory keeps each probe's file apart from other probes
    // and from the configured server.env.
    const QString envFile =
        QDir(Paths::runtimeDir())
            .filePath(QStringLiteral("velko-probe-%1.env")
                          .arg(QUuid::createUuid().toString(QUuid::WithoutBraces)));
    // Only the provider goes into the file, plus a non-empty profile and region for Bedrock. The
    // key goes to start() separately and is not written here.
    QString content = QStringLiteral("VELKO_PROVIDER=") + provider.rawValue() + u'\n';
    if (provider == Provider::Bedrock) {
        if (present(awsProfile))
            content += QStringLiteral("AWS_PROFILE=") + *awsProfile + u'\n';
        if (present(awsRegion))
            content += QStringLiteral("AWS_REGION=") + *awsRegion + u'\n';
    }
    QSaveFile file(envFile);
    if (file.open(QIODevice::WriteOnly)) {
        // Owner-only permissions are set before the contents go in. QSaveFile only replaces the
        // file at commit.
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        file.write(content.toUtf8());
        file.commit();
    }

    Result result;
    {
        // The scope ends the server before the temporary file is removed.
        VelkoServer server;
        if (const auto failure = server.start(provider, key, envFile, serverTimeout)) {
            result = {false, *failure};
        } else {
            // The check reaches the server over loopback at the port it reports, or port 0 if it
            // reports none.
            result = run({{QStringLiteral("VELKO_SERVER_URL"),
                           QStringLiteral("http://127.0.0.1:%1").arg(server.port().value_or(0))}},
                         timeout);
        }
        // The server is stopped on both paths, including after a failed start.
        server.stop();
    }
    QFile::remove(envFile);
    return result;
}

// The futures are made outside the coroutines: GCC 12 destroys the captures of a lambda
// temporary inside a co_await expression twice.
static QFuture<Result> runInBackground(const QMap<QString, QString> &env)
{
    // `env` is captured by value because the caller's map may be gone by the time the background
    // task runs.
    return Background::run([env] { return run(env); });
}

static QFuture<Result> probeInBackground(Provider provider, const std::optional<QString> &key,
                                         const std::optional<QString> &awsProfile,
                                         const std::optional<QString> &awsRegion)
{
    return Background::run([provider, key, awsProfile, awsRegion] {
        return probeBuiltin(provider, key, awsProfile, awsRegion);
    });
}

QCoro::Task<Result> remote(QString url, std::optional<QString> token)
{
    // The token is added only when present and non-empty, so an empty token leaves VELKO_TOKEN out
    // of the check's environment.
    QMap<QString, QString> env {{QStringLiteral("VELKO_SERVER_URL"), url}};
    if (present(token))
        env.insert(QStringLiteral("VELKO_TOKEN"), *token);
    QFuture<Result> probe = runInBackground(env);
    co_return co_await probe;
}

QCoro::Task<Result> builtin(Provider provider, std::optional<QString> key,
                            std::optional<QString> awsProfile, std::optional<QString> awsRegion)
{
    QFuture<Result> probe = probeInBackground(provider, key, awsProfile, awsRegion);
    co_return co_await probe;
}

} // namespace ProviderProbe
