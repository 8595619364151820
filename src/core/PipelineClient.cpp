/*
 * Keeps a local copy of the pipeline's state by holding one long GET on /api/stream and applying
 * each JSON event line to fields that emit change signals. connectToPipeline() starts streamLoop()
 * with a new Stream. The loop waits for the headers, seeds the state from /api/status, reads lines
 * until the reply ends, waits a second and reconnects. apply() updates phase, capture count,
 * session, stage, recording times, schedules and runs, and derives Outcome notices from phase
 * changes and from runs that need the user. json() and post() send one-off requests through the
 * same manager with the stored port and token.
 */
#include "core/PipelineClient.h"

#include "core/AppLog.h"
#include "core/EventLines.h"
#include "core/JsonField.h"
#include "core/LocalHttp.h"
#include "core/SignalWait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace std::chrono_literals;

// Shared by the client and its running loop. The loop checks cancelled after every suspension, and
// reply lets cancel() abort a pending read.
struct PipelineClient::Stream
{
    bool cancelled = false;
    QPointer<QNetworkReply> reply;
    // Deleted later: the stream may end inside the timer's own signal.
    QTimer *retry = new QTimer;

    // retry is a single-shot one-second timer that retryWait() reuses between reconnects.
    Stream()
    {
        retry->setSingleShot(true);
        retry->setInterval(1s);
    }
    ~Stream() { retry->deleteLater(); }
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    // Aborting makes the reply emit finished, which wakes any SignalWait on it.
    void cancel()
    {
        cancelled = true;
        if (reply)
            reply->abort();
        if (retry->isActive())
            retry->start(0); // ends the wait now; the loop then sees the flag
    }
};

namespace {

const QString kRecording = QStringLiteral("recording");

using JsonField::integer;
using JsonField::text;

QDateTime instant(double seconds)
{
    // Seconds since the epoch, rounded to the nearest millisecond: 2.3456 s becomes 2346 ms.
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(seconds * 1000)), Qt::UTC);
}

// Also true for an empty array, since all_of over no elements holds.
bool allObjects(const QJsonArray &list)
{
    return std::all_of(list.begin(), list.end(), [](const QJsonValue &v) { return v.isObject(); });
}

// The reply text trimmed and without markup asterisks.
QString plainReply(const QJsonObject &run)
{
    // Every asterisk is removed, not only the outer ones: "**Question:** Which?" becomes
    // "Question: Which?".
    return run.value(QStringLiteral("reply")).toString().trimmed().remove(QLatin1Char('*'));
}

bool hasDraft(const QJsonObject &run)
{
    const QJsonValue draft = run.value(QStringLiteral("draft"));
    // Any draft value other than null counts, even false or an empty string.
    return !draft.isUndefined() && !draft.isNull();
}

const QString kQuestionPrefix = QStringLiteral("question:");

} // namespace

PipelineClient::PipelineClient(QObject *parent)
    : QObject(parent)
    , m_manager(new QNetworkAccessManager(this))
{
    // Only ever the loopback interface: no proxy from the environment may stand in between.
    m_manager->setProxy(QNetworkProxy::NoProxy);
}

PipelineClient::~PipelineClient()
{
    // The loop holds only a QPointer to this client and its own Stream, so cancelling here aborts
    // its reply and the loop ends at its next check.
    cancelStream();
}

void PipelineClient::setOutcome(const std::optional<Outcome> &outcome)
{
    m_outcome = outcome;
    Q_EMIT outcomeChanged();
}

void PipelineClient::connectToPipeline(int port, const QString &token)
{
    // A repeated call for the port already streaming keeps the current stream and returns before
    // the token is stored.
    if (port == m_port && m_stream)
        return;
    m_port = port;
    m_token = token;
    // The old stream is cancelled before the new one starts; an old loop that resumes later sees
    // only its own cancelled flag.
    cancelStream();
    m_stream = std::make_shared<Stream>();
    streamLoop(QPointer(this), m_stream);
}

void PipelineClient::disconnectFromPipeline()
{
    // With m_port at 0, json() and post() refuse requests until the next connect.
    cancelStream();
    setConnected(false);
    m_port = 0;
}

void PipelineClient::cancelStream()
{
    if (!m_stream)
        return;
    // Dropped first: the loop may run to its end inside cancel().
    const std::shared_ptr<Stream> stream = std::exchange(m_stream, nullptr);
    stream->cancel();
}

void PipelineClient::setConnected(bool connected)
{
    // Guarded so that connectedChanged fires only on a real change.
    if (m_connected == connected)
        return;
    m_connected = connected;
    Q_EMIT connectedChanged(connected);
}

QCoro::Task<> PipelineClient::streamLoop(QPointer<PipelineClient> self,
                                         std::shared_ptr<Stream> stream)
{
    while (self && !stream->cancelled) {
        // One hour of transfer timeout, because the stream can stay idle for long stretches; the
        // reply is aborted only after an hour without bytes.
        QNetworkReply *reply = self->m_manager->get(
            LocalHttp::prepare(self->m_port, QStringLiteral("/api/stream"), self->m_token, 3600s));
        stream->reply = reply;
        bool failed = false;

        // Headers first: a stream may stay silent for a long time after them.
        if (!reply->isFinished()) {
            // Wakes on whichever comes first: metadata, first data, finish or deletion.
            SignalWait headers([reply](const SignalWait::Wake &wake) {
                return QList {QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, wake),
                              QObject::connect(reply, &QNetworkReply::readyRead, reply, wake),
                              QObject::connect(reply, &QNetworkReply::finished, reply, wake),
                              QObject::connect(reply, &QObject::destroyed, reply, wake)};
            });
            co_await headers;
        }
        // A null stream->reply means the reply was destroyed while waiting, so the raw pointer
        // must not be used.
        if (!self || stream->cancelled || !stream->reply)
            break;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // Any status but 200 counts as failure, including the invalid status of a refused
        // connection; the loop marks itself disconnected and retries after a second.
        if (!status.isValid() || status.toInt() != 200) {
            failed = true;
        } else {
            self->setConnected(true);
            // The snapshot has 3 s to answer; events read from the stream afterwards update the
            // state it seeds.
            const std::optional<QJsonObject> snapshot =
                co_await self->json(QStringLiteral("/api/status"), std::nullopt, 3s);
            if (!self || stream->cancelled || !stream->reply)
                break;
            if (snapshot && snapshot->value(QStringLiteral("state")).isObject()) {
                QJsonObject state = snapshot->value(QStringLiteral("state")).toObject();
                state.insert(QStringLiteral("kind"), QStringLiteral("state"));
                // Setting m_lastPhase to the snapshot's phase first means apply() sees no phase
                // change, so joining a pipeline already in review raises no stale outcome.
                if (const auto phase = text(state, QStringLiteral("phase")))
                    self->m_lastPhase = *phase;
                self->apply(state);
                // apply() emits signals whose handlers may delete the client or cancel the stream,
                // so both are checked after every call.
                if (!self || stream->cancelled)
                    break;
            }

            EventLines lines;
            bool stop = false;
            bool overlong = false;
            while (!stop) {
                if (!stream->reply)
                    break;
                // readAll drains everything buffered; EventLines hands out complete lines and
                // keeps a partial tail for the next append.
                lines.append(reply->readAll());
                while (const std::optional<QJsonObject> event = lines.next()) {
                    self->apply(*event);
                    stop = !self || stream->cancelled;
                    if (stop)
                        break;
                }
                // A line longer than EventLines::maxLine makes the loop abort this reply and
                // reconnect.
                if (!stop && lines.overlong()) {
                    AppLog::write(QStringLiteral("client: an event line passed %1 bytes; "
                                                 "dropped, reconnecting")
                                      .arg(EventLines::maxLine));
                    overlong = true;
                    break;
                }
                // A finished reply has already delivered all its data, so reading stops after this
                // last drain.
                if (stop || !stream->reply || reply->isFinished())
                    break;
                SignalWait moreData([reply](const SignalWait::Wake &wake) {
                    return QList {QObject::connect(reply, &QNetworkReply::readyRead, reply, wake),
                                  QObject::connect(reply, &QNetworkReply::finished, reply, wake),
                                  QObject::connect(reply, &QObject::destroyed, reply, wake)};
                });
                co_await moreData;
                stop = !self || stream->cancelled;
            }
            if (stop || !self || stream->cancelled || !stream->reply)
                break;
            // A stream that closes without an error is no failure: connected stays true while the
            // loop reconnects after a second.
            failed = overlong || reply->error() != QNetworkReply::NoError;
            if (overlong)
                reply->abort();
        }
        // Cleared before deleteLater, so cancel() never aborts a reply that is already scheduled
        // for deletion.
        stream->reply = nullptr;
        reply->deleteLater();
        if (failed)
            self->setConnected(false);
        // Both clean ends and failures wait the retry interval, so a server that closes the stream
        // at once is retried at most once a second.
        co_await retryWait(stream);
    }
    // Reached through a break while the reply is still set; the loop aborts it and schedules its
    // deletion itself.
    if (stream->reply) {
        stream->reply->abort();
        stream->reply->deleteLater();
    }
}

QCoro::Task<> PipelineClient::retryWait(std::shared_ptr<Stream> stream)
{
    if (stream->cancelled)
        co_return;
    QTimer *timer = stream->retry;
    timer->start();
    SignalWait retryTimer([timer](const SignalWait::Wake &wake) {
        return QList {QObject::connect(timer, &QTimer::timeout, timer, wake)};
    });
    co_await retryTimer;
}

QCoro::Task<std::optional<QJsonObject>> PipelineClient::json(QString path,
                                                             std::optional<QJsonObject> body,
                                                             std::chrono::milliseconds timeout)
{
    // A port below 1 means no pipeline is connected; m_port is 0 after a disconnect.
    if (m_port < 1)
        co_return std::nullopt;
    LocalHttp::Answer answer;
    if (body)
        answer =
            co_await LocalHttp::post(m_manager, m_port, path, m_token,
                                     QJsonDocument(*body).toJson(QJsonDocument::Compact), timeout);
    else
        answer = co_await LocalHttp::get(m_manager, m_port, path, m_token, timeout);
    // `this` may be gone by now: only the answer is used from here on.
    if (answer.status != 200)
        co_return std::nullopt;
    // A 200 answer whose body is not a JSON object also gives nullopt.
    co_return answer.object();
}

QCoro::Task<std::optional<QString>> PipelineClient::post(QString path, QJsonObject body)
{
    // Returns a message on failure and nullopt on success.
    if (m_port < 1)
        co_return QStringLiteral("the pipeline is not running");
    const LocalHttp::Answer answer = co_await LocalHttp::post(
        m_manager, m_port, path, m_token, QJsonDocument(body).toJson(QJsonDocument::Compact), 3s);
    // Status 0 means no HTTP answer came within the 3 s: refused, timed out or aborted.
    if (answer.status == 0)
        co_return QStringLiteral("no answer from the pipeline");
    if (answer.status == 200)
        co_return std::nullopt;
    if (const auto object = answer.object()) {
        // A blank reason would leave the user with an empty message.
        if (const auto error = text(*object, QStringLiteral("error"));
            error && !error->trimmed().isEmpty())
            co_return *error;
    }
    // Falls back to the bare code, such as "status 500", when the body holds no usable error.
    co_return QStringLiteral("status %1").arg(answer.status);
}

void PipelineClient::apply(const QJsonObject &event)
{
    const QString kind = event.value(QStringLiteral("kind")).toString();
    // Stage and notice events are handled on their own; any other event is used only when its kind
    // is "state" or it carries a phase.
    if (kind == QLatin1String("stage")) {
        const std::optional<QString> key = text(event, QStringLiteral("key"));
        // A stage event without a key clears the stage to nullopt.
        if (m_stage != key) {
            m_stage = key;
            Q_EMIT stageChanged();
        }
        return;
    }
    if (kind == QLatin1String("notice")) {
        setOutcome(Outcome::notice(
            text(event, QStringLiteral("title")).value_or(QStringLiteral("Velko AI")),
            text(event, QStringLiteral("body")).value_or(QString())));
        return;
    }
    if (kind != QLatin1String("state") && !event.contains(QStringLiteral("phase")))
        return;

    if (const auto phase = text(event, QStringLiteral("phase")); phase && *phase != m_phase) {
        m_phase = *phase;
        Q_EMIT phaseChanged(m_phase);
    }
    if (const auto captured = integer(event, QStringLiteral("captured"));
        captured && *captured != m_captured) {
        m_captured = *captured;
        Q_EMIT capturedChanged(m_captured);
    }
    if (const auto session = text(event, QStringLiteral("session"));
        session && session != m_session) {
        m_session = session;
        Q_EMIT sessionChanged();
    }
    if (const auto stage = text(event, QStringLiteral("stage")); stage && stage != m_stage) {
        m_stage = stage;
        Q_EMIT stageChanged();
    }

    const bool recording = m_phase == kRecording;
    // starting can be true only while the phase is recording.
    const bool starting = recording && event.value(QStringLiteral("starting")).toBool(false);
    if (starting != m_starting) {
        m_starting = starting;
        Q_EMIT startingChanged(starting);
    }
    // The start time is kept when recording continues and the event has no numeric "started"; it
    // is cleared when not recording or still starting.
    std::optional<QDateTime> startedAt = m_startedAt;
    if (recording && !starting) {
        if (const QJsonValue started = event.value(QStringLiteral("started")); started.isDouble())
            startedAt = instant(started.toDouble());
    } else {
        startedAt.reset();
    }
    if (startedAt != m_startedAt) {
        m_startedAt = startedAt;
        Q_EMIT startedAtChanged();
    }

    // Outcomes are derived only on a phase change, and m_lastPhase follows even when outcome()
    // gives nothing.
    if (m_lastPhase != m_phase) {
        if (const auto next = outcome(m_lastPhase, m_phase, event))
            setOutcome(next);
        m_lastPhase = m_phase;
    }

    // A schedules array with any non-object entry is ignored whole, which keeps the previous list.
    if (const QJsonValue list = event.value(QStringLiteral("schedules"));
        list.isArray() && allObjects(list.toArray())) {
        QList<Schedule> schedules;
        for (const QJsonValue entry : list.toArray()) {
            const QJsonObject object = entry.toObject();
            Schedule schedule;
            schedule.workflow = text(object, QStringLiteral("workflow")).value_or(QString());
            schedule.name =
                text(object, QStringLiteral("name")).value_or(QStringLiteral("Your workflow"));
            schedule.on = object.value(QStringLiteral("on")).toBool(false);
            if (const QJsonValue next = object.value(QStringLiteral("next_at")); next.isDouble())
                schedule.nextAt = instant(next.toDouble());
            schedules.append(schedule);
        }
        if (schedules != m_schedules) {
            m_schedules = schedules;
            Q_EMIT schedulesChanged(m_schedules);
        }
    }

    // Only a boolean value counts; any other type leaves the flag as it was.
    if (const QJsonValue paused = event.value(QStringLiteral("schedules_paused"));
        paused.isBool() && paused.toBool() != m_schedulesPaused) {
        m_schedulesPaused = paused.toBool();
        Q_EMIT schedulesPausedChanged(m_schedulesPaused);
    }

    if (const QJsonValue runs = event.value(QStringLiteral("runs")); runs.isObject())
        applyRuns(runs.toObject());
}

void PipelineClient::applyRuns(const QJsonObject &runs)
{
    // One non-object run skips the whole update, leaving the active count and the needing-you set
    // unchanged.
    for (const QJsonValue run : runs) {
        if (!run.isObject())
            return;
    }
    int active = 0;
    for (const QJsonValue run : runs) {
        const QString state = run.toObject().value(QStringLiteral("state")).toString();
        if (state == QLatin1String("installing") || state == QLatin1String("running"))
            ++active;
    }
    if (active != m_activeRuns) {
        m_activeRuns = active;
        Q_EMIT activeRunsChanged(active);
    }

    QSet<QString> needing;
    QList<Outcome> fresh;
    for (auto it = runs.begin(); it != runs.end(); ++it) {
        const QJsonObject run = it.value().toObject();
        if (!needsYou(run))
            continue;
        needing.insert(it.key());
        // Only runs that newly need the user produce an outcome. A run that keeps needing the user
        // is announced once, while one that stops and later needs the user again is announced
        // again, since the set is replaced below.
        if (m_needingYou.contains(it.key()))
            continue;
        const QString workflow =
            text(run, QStringLiteral("name")).value_or(QStringLiteral("Your workflow"));
        const QString question = hasDraft(run)
            ? QStringLiteral("A draft is waiting for you to approve.")
            : questionLine(run).left(160);
        fresh.append(Outcome::needsYou(workflow, question));
    }
    m_needingYou = needing;
    // Every fresh outcome emits outcomeChanged in turn; the last one stays as the current outcome.
    for (const Outcome &outcome : std::as_const(fresh))
        setOutcome(outcome);
}

std::optional<PipelineClient::Outcome>
PipelineClient::outcome(const QString &from, const QString &to, const QJsonObject &state)
{
    // Outcomes come only from leaving processing or paused.
    if (from != QLatin1String("processing") && from != QLatin1String("paused"))
        return std::nullopt;
    if (to == QLatin1String("review")) {
        const QJsonValue bundles = state.value(QStringLiteral("bundles"));
        // Review with an understood object and a non-empty array of objects yields workflowReady,
        // named after the first bundle's procedure; otherwise it yields couldNotRead.
        if (state.value(QStringLiteral("understood")).isObject() && bundles.isArray() &&
            !bundles.toArray().isEmpty() && allObjects(bundles.toArray())) {
            const QJsonObject procedure =
                bundles.toArray().first().toObject().value(QStringLiteral("procedure")).toObject();
            return Outcome::workflowReady(
                text(procedure, QStringLiteral("name")).value_or(QStringLiteral("your workflow")));
        }
        return Outcome::couldNotRead(
            text(state, QStringLiteral("understood_error"))
                .value_or(QStringLiteral("the model pass did not complete")));
    }
    // Idle with a non-empty error yields failed; idle without an error yields nothing.
    if (to == QLatin1String("idle")) {
        const QString error = state.value(QStringLiteral("error")).toString();
        if (!error.isEmpty())
            return Outcome::failed(error);
    }
    return std::nullopt;
}

bool PipelineClient::needsYou(const QJsonObject &run)
{
    if (run.value(QStringLiteral("state")).toString() != QLatin1String("done"))
        return false;
    // Matched case-insensitively after trimming and removing asterisks, so "**Question:** Which?"
    // counts.
    return hasDraft(run) || plainReply(run).toLower().startsWith(kQuestionPrefix);
}

QString PipelineClient::questionLine(const QJsonObject &run)
{
    const QString reply = plainReply(run);
    if (!reply.toLower().startsWith(kQuestionPrefix))
        return {};
    // "QUESTION:  Pick one\r\n\r\nthanks" splits into "Pick one" and "thanks" with the empty
    // pieces skipped, and returns "Pick one".
    const QStringList pieces =
        reply.mid(kQuestionPrefix.size())
            .trimmed()
            .split(QRegularExpression(QStringLiteral("[\r\n]")), Qt::SkipEmptyParts);
    return pieces.isEmpty() ? QString() : pieces.first();
}
