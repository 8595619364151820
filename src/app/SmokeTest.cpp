/*
 * Runs the headless self-test as a coroutine. It polls the supervisor until the pipeline runs,
 * crashes or misses its deadline, then probes the status endpoint with the right token, none and a
 * wrong one. It loads the page and its script, compares the reported capture backend with the
 * expected one, checks the built-in server, and stops everything while counting survivors. Every
 * result goes into one report, which finish prints and turns into the exit status.
 */
#include "app/SmokeTest.h"

#include "app/AppModel.h"
#include "capture/HostControl.h"
#include "core/LocalHttp.h"
#include "core/ProcessTree.h"
#include "core/ServerConfig.h"
#include "core/Settings.h"
#include "core/Supervisor.h"
#include "core/VelkoServer.h"
#include "platform/ScreenSource.h"

#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QPointer>
#include <QRegularExpression>
#include <QSet>

#include <cstdio>

using namespace std::chrono_literals;

namespace {

// Prints the report as one compact JSON line, flushed so it is not lost when the process exits
// right after, and then ends the event loop with status 0 when "ok" is true, 1 otherwise.
void finish(const QJsonObject &report)
{
    // QJsonObject keeps its keys sorted.
    const QByteArray json = QJsonDocument(report).toJson(QJsonDocument::Compact);
    std::fwrite(json.constData(), 1, size_t(json.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    // Queued: a pipeline that cannot even be launched ends the test before the event loop runs.
    const int status = report.value(QStringLiteral("ok")).toBool() ? 0 : 1;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [status] { QCoreApplication::exit(status); },
        Qt::QueuedConnection);
}

// Fetches the index, finds the first script reference into ./assets/ and fetches that script, each
// request carrying the token and waiting at most 3 seconds. It returns "ok" or a short reason.
QCoro::Task<QString> checkPage(QNetworkAccessManager *manager, int port, QString token)
{
    const LocalHttp::Answer index =
        co_await LocalHttp::get(manager, port, QStringLiteral("/"), token, 3s);
    if (index.status != 200)
        co_return QStringLiteral("no index");
    static const QRegularExpression script(QStringLiteral("src=\"\\./assets/[^\"]+\\.js\""));
    const QRegularExpressionMatch match = script.match(QString::fromUtf8(index.body));
    if (!match.hasMatch())
        co_return QStringLiteral("no script in the index");
    const QString matched = match.captured();
    // For src="./assets/a.js" the match has 19 characters; mid(5, 13) drops the 5-character prefix
    // and the closing quote, and src.mid(2) then requests "/assets/a.js".
    const QString src = matched.mid(5, matched.size() - 6); // "./assets/….js"
    const LocalHttp::Answer loaded =
        co_await LocalHttp::get(manager, port, QLatin1Char('/') + src.mid(2), token, 3s);
    co_return loaded.status == 200 ? QStringLiteral("ok")
                                   : QStringLiteral("script %1 did not load").arg(src);
}

// A non-empty VELKO_CAPTURE overrides the recorder from the settings as the backend that the
// pipeline must report.
QString expectedBackend()
{
    const QString configured = qEnvironmentVariable("VELKO_CAPTURE");
    return configured.isEmpty() ? Settings::recorder() : configured;
}

} // namespace

namespace SmokeTest {

// The model is held through a QPointer because each co_await lets the event loop run; if the model
// is destroyed meanwhile, the test ends without a report.
QCoro::Task<> run(AppModel &model, std::chrono::milliseconds startDeadline)
{
    QPointer<AppModel> self(&model);
    const auto deadline = std::chrono::steady_clock::now() + startDeadline;
    QJsonObject report;

    // Polls every 200 ms. Running leaves the loop, Crashed reports the supervisor's reason, and a
    // passed deadline reports the limit and the last output lines, then stops the supervisor.
    for (;;) {
        if (!self)
            co_return;
        const SupervisorPhase phase = self->supervisor().phase();
        if (phase.kind == SupervisorPhase::Running)
            break;
        if (phase.kind == SupervisorPhase::Crashed) {
            report.insert(QStringLiteral("ok"), false);
            report.insert(QStringLiteral("error"), phase.reason);
            finish(report);
            co_return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            report.insert(QStringLiteral("ok"), false);
            report.insert(
                QStringLiteral("error"),
                QStringLiteral("pipeline did not start within %1s")
                    .arg(std::chrono::duration_cast<std::chrono::seconds>(startDeadline).count()));
            const QStringList lines = self->supervisor().lastLines();
            report.insert(QStringLiteral("last_lines"),
                          QJsonArray::fromStringList(lines.mid(qMax(0, lines.size() - 10))));
            self->supervisor().stop();
            finish(report);
            co_return;
        }
        co_await QCoro::sleepFor(200ms);
    }

    Supervisor &supervisor = self->supervisor();
    const int port = supervisor.phase().port;
    const QString token = supervisor.token();
    report.insert(QStringLiteral("port"), port);
    // The codes are recorded as they come and judged only at the end: 200 with the token, 401
    // without one and 401 with a wrong one.
    const int withToken = co_await Supervisor::status(port, token);
    const int withoutToken = co_await Supervisor::status(port, std::nullopt);
    const int wrongToken = co_await Supervisor::status(port, QStringLiteral("dvud"));
    report.insert(QStringLiteral("with_token"), withToken);
    report.insert(QStringLiteral("without_token"), withoutToken);
    report.insert(QStringLiteral("wrong_token"), wrongToken);

    QNetworkAccessManager manager;
    // Requests go straight to the local port, whatever proxy the environment configures.
    manager.setProxy(QNetworkProxy::NoProxy);
    const LocalHttp::Answer status =
        co_await LocalHttp::get(&manager, port, QStringLiteral("/api/status"), token, 3s);
    // A missing or non-object answer becomes an empty object, so backend is undefined and is
    // reported as "?", which fails the final comparison.
    const QJsonValue backend = status.object()
                                   .value_or(QJsonObject())
                                   .value(QStringLiteral("caps"))
                                   .toObject()
                                   .value(QStringLiteral("backend"));
    const QString captureBackend = backend.isString() ? backend.toString() : QStringLiteral("?");
    report.insert(QStringLiteral("capture_backend"), captureBackend);
    // Which screen the native recorder would read: the pipeline's setting does not say.
    report.insert(QStringLiteral("screen_source"), ScreenSource::backend());
    const QString page = co_await checkPage(&manager, port, token);
    report.insert(QStringLiteral("page"), page);
    if (!self)
        co_return;

    HostControl *host = self->host();
    // True only when there is a host and its socket file exists.
    report.insert(QStringLiteral("host_socket"), host && QFileInfo::exists(host->path()));
    const bool remote = ServerConfig::mode() == ServerConfig::Mode::Remote;
    report.insert(QStringLiteral("server_mode"),
                  remote ? QStringLiteral("remote") : QStringLiteral("builtin"));
    const std::optional<quint16> serverPort = supervisor.server().port();
    // Health is asked only when the server has a port; in remote mode the final check does not
    // require it.
    const bool healthy = serverPort && VelkoServer::healthy(*serverPort);
    report.insert(QStringLiteral("server_healthy"), healthy);
    const std::optional<QString> serverError = supervisor.serverError();
    report.insert(QStringLiteral("server_error"),
                  serverError ? QJsonValue(*serverError) : QJsonValue(QJsonValue::Null));

    const pid_t pipeline = supervisor.pid();
    const pid_t server = supervisor.server().pid();
    // The tree is taken before the stop so that its members can be checked once everything has
    // been stopped.
    const QList<pid_t> tree = pipeline > 0 ? ProcessTree::descendants(pipeline) : QList<pid_t>();
    report.insert(QStringLiteral("tree_before_stop"), int(tree.size())); // the pipeline included

    // A process both reported by the stop and found in the tree counts once.
    QSet<pid_t> left;
    for (const pid_t survivor : supervisor.stop())
        left.insert(survivor);
    // The tree's first entry is skipped; every other member still alive counts as left behind.
    for (const pid_t member : tree.mid(1)) {
        if (ProcessTree::isAlive(member))
            left.insert(member);
    }
    // The server's pid is checked only when it is 1 or more.
    if (server >= 1 && ProcessTree::isAlive(server))
        left.insert(server);
    report.insert(QStringLiteral("left_after_stop"), int(left.size()));

    // Every check must hold, and in built-in mode the server must also be healthy.
    const bool ok = withToken == 200 && withoutToken == 401 && wrongToken == 401 &&
        left.isEmpty() && page == QLatin1String("ok") && (remote || healthy) &&
        captureBackend == expectedBackend();
    report.insert(QStringLiteral("ok"), ok);
    finish(report);
}

} // namespace SmokeTest
