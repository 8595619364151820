/*
 * Tests PipelineClient, which keeps the pipeline's state from JSON events, announces outcomes the
 * user should hear, and sends commands over HTTP. Table-driven tests feed events straight into
 * apply. They compare either the outcomes heard, in order, or a one-line summary of every state
 * field. The other tests run a FakePipeline on a local port: connectToPipeline opens an event
 * stream and fetches a status snapshot, and post and json send commands. Those tests check
 * headers, stream line parsing, reconnection, retry timing and shutdown. Coroutine commands are
 * awaited with QCoro::waitFor.
 */
#include "core/PipelineClient.h"
#include "support/AppLogTail.h"
#include "support/FakePipeline.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

using namespace std::chrono_literals;
using Outcome = PipelineClient::Outcome;

namespace {

QString describe(const Outcome &outcome)
{
    switch (outcome.kind()) {
    case Outcome::Kind::WorkflowReady:
        return "ready|" + outcome.name();
    case Outcome::Kind::CouldNotRead:
        return "couldNotRead|" + outcome.reason();
    case Outcome::Kind::Failed:
        return "failed|" + outcome.reason();
    case Outcome::Kind::NeedsYou:
        return "needsYou|" + outcome.workflow() + "|" + outcome.question();
    case Outcome::Kind::Notice:
        return "notice|" + outcome.title() + "|" + outcome.body();
    }
    return {};
}

// Every outcome the client publishes, in order.
struct Heard
{
    QStringList outcomes;
    explicit Heard(PipelineClient &client)
    {
        // Records on each outcomeChanged. A cleared outcome has no value and is skipped, so only
        // announcements are listed. The connection's context is the client itself, so it ends with
        // the client.
        QObject::connect(&client, &PipelineClient::outcomeChanged, &client, [this, &client] {
            if (client.outcome())
                outcomes.append(describe(*client.outcome()));
        });
    }
};

QString summary(const PipelineClient &client)
{
    QStringList schedules;
    for (const auto &s : client.schedules())
        schedules << QString("%1:%2:%3:%4")
                         .arg(s.workflow, s.name)
                         .arg(s.on)
                         .arg(s.nextAt ? s.nextAt->toMSecsSinceEpoch() : -1);
    return QString("phase=%1 stage=%2 captured=%3 starting=%4 startedAt=%5 session=%6 runs=%7 "
                   "paused=%8 schedules=[%9]")
        .arg(client.phase(), client.stage().value_or("-"))
        .arg(client.captured())
        .arg(client.starting())
        .arg(client.startedAt() ? client.startedAt()->toMSecsSinceEpoch() : -1)
        .arg(client.session().value_or("-"))
        .arg(client.activeRuns())
        .arg(client.schedulesPaused())
        .arg(schedules.join(','));
}

void applyAll(PipelineClient &client, const QString &events)
{
    // The events must form a non-empty JSON array. Invalid JSON also parses to an empty array and
    // fails the check.
    const QJsonArray list = QJsonDocument::fromJson(events.toUtf8()).array();
    QVERIFY2(!list.isEmpty(), qPrintable(events));
    for (const QJsonValue &event : list)
        client.apply(event.toObject());
}

// The tail of a review event: an understood object and one bundle whose procedure is named. It is
// spliced into review events below.
const QString kBundle =
    R"("understood": {}, "bundles": [{"procedure": {"name": "Send invoices"}}])";

} // namespace

class TestPipelineClient : public QObject
{
    Q_OBJECT

private slots:
    void outcomes_data()
    {
        QTest::addColumn<QString>("events");
        QTest::addColumn<QStringList>("heard");

        // Going from processing to review with a named procedure announces the workflow as ready.
        QTest::newRow("processing to review with a bundle")
            << R"([{"phase": "processing"}, {"phase": "review", )" + kBundle + "}]"
            << QStringList {"ready|Send invoices"};
        // Paused to review also counts. A bundle with no procedure is announced under a default
        // name.
        QTest::newRow("paused to review, bundle without procedure")
            << R"([{"phase": "paused"}, {"phase": "review", "understood": {}, "bundles": [{}]}])"
            << QStringList {"ready|your workflow"};
        // Understood with an empty bundle list cannot be read, and a fixed reason is given.
        QTest::newRow("understood but no bundles")
            << R"([{"phase": "processing"}, {"phase": "review", "understood": {}, "bundles": []}])"
            << QStringList {"couldNotRead|the model pass did not complete"};
        // When understood_error is present instead of understood, its text is the reason, even
        // though a bundle is there.
        QTest::newRow("not understood, with its reason") << R"([{"phase": "processing"},
                       {"phase": "review", "bundles": [{}], "understood_error": "too short"}])"
                                                         << QStringList {"couldNotRead|too short"};
        // A bundle list whose items are not objects is treated like an empty one.
        QTest::newRow("bundles that are not objects")
            << R"([{"phase": "processing"}, {"phase": "review", "understood": {}, "bundles": [1]}])"
            << QStringList {"couldNotRead|the model pass did not complete"};
        // Review reached straight from recording announces nothing.
        QTest::newRow("recording to review") << R"([{"phase": "recording"}, {"phase": "review", )" +
                kBundle + "}]" << QStringList {};
        // An empty error on reaching idle is no failure. A non-empty error from paused is
        // announced as failed.
        QTest::newRow("paused to idle without error")
            << R"([{"phase": "paused"}, {"phase": "idle", "error": ""}])" << QStringList {};
        QTest::newRow("paused to idle with error")
            << R"([{"phase": "paused"}, {"phase": "idle", "error": "disk full"}])"
            << QStringList {"failed|disk full"};
        // Staying in processing is not a transition, so its error is not announced.
        QTest::newRow("processing to processing again")
            << R"([{"phase": "processing"}, {"phase": "processing", "error": "x"}])"
            << QStringList {};
        QTest::newRow("notice") << R"([{"kind": "notice", "title": "Heads up", "body": "Soon"}])"
                                << QStringList {"notice|Heads up|Soon"};
        // A title that is not text falls back to a default title, and a missing body is empty.
        QTest::newRow("notice without texts")
            << R"([{"kind": "notice", "title": 4}])" << QStringList {"notice|Velko AI|"};
        // Leading spaces and the bold markers around the prefix are dropped. Only the reply's
        // first line becomes the question.
        QTest::newRow("bold question with a detail line")
            << R"([{"kind": "state", "runs": {"r1": {"state": "done", "name": "Invoices",
                        "reply": "  **Question:** Which account?\nIt has two.\n"}}}])"
            << QStringList {"needsYou|Invoices|Which account?"};
        // A reply of just the prefix gives an empty question. A run with no name is called Your
        // workflow.
        QTest::newRow("only the prefix")
            << R"([{"kind": "state", "runs": {"r1": {"state": "done", "reply": "Question:"}}}])"
            << QStringList {"needsYou|Your workflow|"};
        // A draft outranks any question in the reply and gives its own fixed text.
        QTest::newRow("a draft")
            << R"([{"kind": "state", "runs": {"r1": {"state": "done", "name": "Mail", "draft": {"to": "a"},
                        "reply": "Question: ignored"}}}])"
            << QStringList {"needsYou|Mail|A draft is waiting for you to approve."};
        // A null draft counts as no draft. A reply without the prefix is no question, so nothing
        // is heard.
        QTest::newRow("null draft and plain reply")
            << R"([{"kind": "state", "runs": {"r1": {"state": "done", "draft": null, "reply": "All done."}}}])"
            << QStringList {};
        // Only finished runs ask. A running run whose reply has a question is not heard.
        QTest::newRow("question while still running")
            << R"([{"kind": "state", "runs": {"r1": {"state": "running", "reply": "Question: now?"}}}])"
            << QStringList {};
        // The prefix also matches in lower case. A question of 200 characters is cut to its first
        // 160.
        QTest::newRow("long question is cut")
            << QString("[{\"kind\": \"state\", \"runs\": {\"r1\": {\"state\": \"done\", \"name\": "
                       "\"W\", "
                       "\"reply\": \"question: %1\"}}}]")
                   .arg(QString("q").repeated(200))
            << QStringList {"needsYou|W|" + QString("q").repeated(160)};
        // A run still in need in the next event is not announced again.
        QTest::newRow("stays in need: heard once")
            << R"([{"kind": "state", "runs": {"r1": {"state": "done", "name": "W", "reply": "Question: a"}}},
                       {"kind": "state", "runs": {"r1": {"state": "done", "name": "W", "reply": "Question: a"}}}])"
            << QStringList {"needsYou|W|a"};
        // Once the run has gone from the map, its return counts as new, and the new question is
        // heard.
        QTest::newRow("leaves and comes back: heard twice")
            << R"([{"kind": "state", "runs": {"r1": {"state": "done", "name": "W", "reply": "Question: a"}}},
                       {"kind": "state", "runs": {}},
                       {"kind": "state", "runs": {"r1": {"state": "done", "name": "W", "reply": "Question: b"}}}])"
            << QStringList {"needsYou|W|a", "needsYou|W|b"};
        // A runs map with a non-object entry leaves the known runs as they were. The third event
        // then finds the need already heard and adds nothing.
        QTest::newRow("runs that are not all objects change nothing")
            << R"([{"kind": "state", "runs": {"r1": {"state": "done", "name": "W", "reply": "Question: a"}}},
                       {"kind": "state", "runs": {"r1": {"state": "done", "name": "W", "reply": "Question: a"},
                                 "r2": 5}},
                       {"kind": "state", "runs": {"r1": {"state": "done", "name": "W", "reply": "Question: a"}}}])"
            << QStringList {"needsYou|W|a"};
    }

    void outcomes()
    {
        QFETCH(QString, events);
        QFETCH(QStringList, heard);
        // Each row gets a fresh client, and the heard list must match exactly and in order.
        PipelineClient client;
        Heard spy(client);
        applyAll(client, events);
        QCOMPARE(spy.outcomes, heard);
    }

    void severalRunsInOneEvent()
    {
        PipelineClient client;
        Heard spy(client);
        applyAll(client, R"([{"kind": "state", "runs": {
            "a": {"state": "done", "name": "A", "reply": "Question: one"},
            "b": {"state": "done", "name": "B", "reply": "Question: two"},
            "c": {"state": "running", "name": "C"}}}])");
        // Sorting removes any dependence on the order in which runs within one event are handled.
        spy.outcomes.sort();
        QCOMPARE(spy.outcomes, (QStringList {"needsYou|A|one", "needsYou|B|two"}));
        // Only c is running, so there is one active run; done runs do not count.
        QCOMPARE(client.activeRuns(), 1);
    }

    void state_data()
    {
        QTest::addColumn<QString>("events");
        QTest::addColumn<QString>("expected");

        // The summary of a fresh client. Most rows expect this line with one field replaced.
        const QString idle = "phase=idle stage=- captured=0 starting=0 startedAt=-1 session=- "
                             "runs=0 paused=0 schedules=[]";
        QTest::newRow("stage event sets the stage")
            << R"([{"kind": "stage", "key": "understand"}])"
            << QString(idle).replace("stage=-", "stage=understand");
        // A stage event without a key clears the stage back to '-'.
        QTest::newRow("stage event without key clears it")
            << R"([{"kind": "stage", "key": "understand"}, {"kind": "stage"}])" << idle;
        // A state event with no stage field leaves the stage from the stage event in place.
        QTest::newRow("state without stage keeps it")
            << R"([{"kind": "stage", "key": "build"}, {"kind": "state", "phase": "processing"}])"
            << "phase=processing stage=build captured=0 starting=0 startedAt=-1 session=- "
               "runs=0 paused=0 schedules=[]";
        // An unknown kind is ignored unless it carries a phase, in which case it is read as a
        // state event.
        QTest::newRow("unknown kind without phase is ignored")
            << R"([{"kind": "other", "captured": 3}])" << idle;
        QTest::newRow("unknown kind with phase is a state")
            << R"([{"kind": "other", "phase": "installed", "captured": 3, "session": "s1"}])"
            << "phase=installed stage=- captured=3 starting=0 startedAt=-1 session=s1 runs=0 "
               "paused=0 schedules=[]";
        // An event with no kind but with a phase is read as state. In the second event every field
        // has the wrong type, so none is taken. A captured count of 2.5 is not an integer, so 4
        // stays.
        QTest::newRow("wrong types keep the old values")
            << R"([{"phase": "recording", "captured": 4, "session": "s", "stage": "a"},
                       {"kind": "state", "phase": 7, "captured": "9", "session": 1, "stage": [],
                        "schedules_paused": "yes"},
                       {"kind": "state", "captured": 2.5}])"
            << "phase=recording stage=a captured=4 starting=0 startedAt=-1 session=s runs=0 "
               "paused=0 schedules=[]";
        // While starting, a start time is not taken even when one is given.
        QTest::newRow("starting recording has no start time")
            << R"([{"phase": "recording", "starting": true, "started": 1700000000}])"
            << "phase=recording stage=- captured=0 starting=1 startedAt=-1 session=- runs=0 "
               "paused=0 schedules=[]";
        // started is in seconds and may be fractional: 1700000000.25 becomes 1700000000250 ms. A
        // later event without started keeps that time.
        QTest::newRow("real start sets it, a later event keeps it")
            << R"([{"phase": "recording", "starting": true},
                       {"phase": "recording", "starting": false, "started": 1700000000.25},
                       {"phase": "recording", "captured": 5}])"
            << "phase=recording stage=- captured=5 starting=0 startedAt=1700000000250 "
               "session=- runs=0 paused=0 schedules=[]";
        // Outside recording, the start time and the starting flag are both cleared, whatever the
        // event says.
        QTest::newRow("leaving recording clears it")
            << R"([{"phase": "recording", "started": 1700000000},
                       {"phase": "processing", "starting": true, "started": 1700000001}])"
            << "phase=processing stage=- captured=0 starting=0 startedAt=-1 session=- runs=0 "
               "paused=0 schedules=[]";
        // Installing and running count as active; done and a run with no state do not, which gives
        // 2.
        QTest::newRow("active runs count installing and running")
            << R"([{"kind": "state", "runs": {"a": {"state": "installing"}, "b": {"state": "running"},
                                 "c": {"state": "done"}, "d": {}}}])"
            << QString(idle).replace("runs=0", "runs=2");
        // Missing or mistyped schedule fields take defaults: an empty workflow, the name Your
        // workflow, off, and no next time (-1). A numeric next_at in seconds becomes milliseconds.
        QTest::newRow("schedules with defaults")
            << R"([{"kind": "state", "schedules": [{"workflow": "w1", "name": "Daily", "on": true,
                                       "next_at": 1700000000},
                                      {"on": "yes", "next_at": "soon"}],
                        "schedules_paused": true}])"
            << QString(idle).replace("paused=0 schedules=[]",
                                     "paused=1 schedules=[w1:Daily:1:1700000000000,"
                                     ":Your workflow:0:-1]");
        // A list with any non-object entry, or a value that is not a list, is ignored as a whole,
        // so the first list stays.
        QTest::newRow("a malformed schedule list is ignored")
            << R"([{"kind": "state", "schedules": [{"workflow": "w1", "name": "Daily", "on": true}]},
                       {"kind": "state", "schedules": [{"workflow": "w2"}, 3]},
                       {"kind": "state", "schedules": {"workflow": "w3"}}])"
            << QString(idle).replace("schedules=[]", "schedules=[w1:Daily:1:-1]");
        // An empty list is valid and clears the schedules.
        QTest::newRow("an empty schedule list empties it")
            << R"([{"kind": "state", "schedules": [{"workflow": "w1", "name": "Daily", "on": true}]},
                       {"phase": "idle", "schedules": []}])"
            << idle;
    }

    void state()
    {
        QFETCH(QString, events);
        QFETCH(QString, expected);
        PipelineClient client;
        applyAll(client, events);
        QCOMPARE(summary(client), expected);
    }

    void commandsWhileNotConnected()
    {
        PipelineClient client;
        // Before connectToPipeline, post fails with a fixed message, and json gives no object.
        QCOMPARE(QCoro::waitFor(client.post("/api/record/start", {{"display", 1}})),
                 std::optional<QString>("the pipeline is not running"));
        QCOMPARE(QCoro::waitFor(client.json("/api/status", std::nullopt, 3s)), std::nullopt);
    }

    void post_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");

        // Any 200 counts as success, whatever the body. A refusal uses the error field only when
        // it is non-empty text; otherwise the message is "status" plus the code.
        QTest::newRow("accepted") << 200 << QByteArray("{}") << QString();
        QTest::newRow("accepted with any body") << 200 << QByteArray("not json") << QString();
        QTest::newRow("refused with a reason")
            << 409 << QByteArray(R"({"error": "already recording"})") << "already recording";
        QTest::newRow("refused without a reason") << 500 << QByteArray("oops") << "status 500";
        QTest::newRow("refused with a blank reason")
            << 409 << QByteArray(R"({"error": ""})") << "status 409";
        QTest::newRow("refused, error not text")
            << 403 << QByteArray(R"({"error": 5})") << "status 403";
        // The row with status 0 expects the no-answer message.
        QTest::newRow("no answer") << 0 << QByteArray() << "no answer from the pipeline";
    }

    void post()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        FakePipeline pipeline;
        pipeline.setAnswer("/api/record/start", {status, body});
        PipelineClient client;
        client.connectToPipeline(pipeline.port(), "tok");
        const auto result = QCoro::waitFor(client.post("/api/record/start", {{"display", 1}}));
        // Success carries no value and failure carries the message, so has_value must match a
        // non-empty expected error.
        QCOMPARE(result.value_or(QString()), error);
        QCOMPARE(result.has_value(), !error.isEmpty());

        // Qt resends once on a connection closed without an answer.
        const auto sent = pipeline.requests("/api/record/start");
        // Only the first request is checked, since a resend may follow it.
        QVERIFY(!sent.isEmpty());
        QCOMPARE(sent[0].method, "POST");
        QCOMPARE(sent[0].headers.value("x-velko-token"), "tok");
        QCOMPARE(sent[0].headers.value("content-type"), "application/json");
        // The body arrives as the JSON object that was passed in.
        QCOMPARE(QJsonDocument::fromJson(sent[0].body).object(), QJsonObject({{"display", 1}}));
    }

    void postWithEmptyBodySendsAnEmptyObject()
    {
        FakePipeline pipeline;
        pipeline.setAnswer("/api/record/stop", {});
        PipelineClient client;
        client.connectToPipeline(pipeline.port(), "tok");
        QCOMPARE(QCoro::waitFor(client.post("/api/record/stop")), std::nullopt);
        // With no body given, post still sends an empty JSON object.
        QCOMPARE(pipeline.requests("/api/record/stop").value(0).body, "{}");
    }

    void json_data()
    {
        QTest::addColumn<bool>("withBody");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("expectObject");

        QTest::newRow("GET object") << false << 200 << QByteArray(R"({"a": 1})") << true;
        QTest::newRow("POST object") << true << 200 << QByteArray(R"({"a": 1})") << true;
        // An answer that parses as a list, not an object, gives no result.
        QTest::newRow("a list is not an object") << false << 200 << QByteArray("[1]") << false;
        // A refused status gives no object, even when the body is a valid object.
        QTest::newRow("refused") << true << 500 << QByteArray(R"({"a": 1})") << false;
        QTest::newRow("no answer") << true << 0 << QByteArray() << false;
    }

    void json()
    {
        QFETCH(bool, withBody);
        QFETCH(int, status);
        QFETCH(QByteArray, answer);
        QFETCH(bool, expectObject);
        FakePipeline pipeline;
        pipeline.setAnswer("/api/schedules/tick", {status, answer});
        PipelineClient client;
        client.connectToPipeline(pipeline.port(), "tok");
        const std::optional<QJsonObject> body =
            withBody ? std::optional(QJsonObject {{"reason", "wake"}}) : std::nullopt;
        const auto result = QCoro::waitFor(client.json("/api/schedules/tick", body, 15s));
        QCOMPARE(result.has_value(), expectObject);
        if (expectObject)
            QCOMPARE(*result, QJsonObject({{"a", 1}}));
        const auto sent = pipeline.requests("/api/schedules/tick");
        QVERIFY(!sent.isEmpty());
        QCOMPARE(sent[0].method, withBody ? "POST" : "GET");
        if (withBody)
            QCOMPARE(sent[0].body, R"({"reason":"wake"})");
    }

    void lineEndings_data()
    {
        QTest::addColumn<QByteArrayList>("chunks");
        QTest::addColumn<QList<int>>("captured");

        // Each chunk is written separately. captured lists the counts the client must report, in
        // order.
        QTest::newRow("line feeds")
            << QByteArrayList {"data: {\"kind\": \"state\", \"captured\": 1}\ndata: {\"phase\": "
                               "\"idle\", \"captured\": 2}\n"}
            << QList<int> {1, 2};
        // Lone carriage returns also end lines.
        QTest::newRow("carriage returns")
            << QByteArrayList {"data: {\"kind\": \"state\", \"captured\": 1}\rdata: {\"phase\": "
                               "\"idle\", \"captured\": 2}\r"}
            << QList<int> {1, 2};
        // A CR ending one write and the LF opening the next make a single line end. The line split
        // inside a key is joined before parsing.
        QTest::newRow("both, split between writes")
            << QByteArrayList {"data: {\"kind\": \"state\", \"captured\": 1}\r", "\ndata: {\"captu",
                               "red\": 2, \"phase\": \"idle\"}\r\n"}
            << QList<int> {1, 2};
        // Tabs and trailing spaces around the data are allowed, and the space after data: is
        // optional. Comments, blank lines, other fields, non-JSON and non-object JSON are skipped,
        // and an id field is not applied, so only 1 and 4 arrive.
        QTest::newRow("blanks, no space, comments and junk")
            << QByteArrayList {"data:\t {\"kind\": \"state\", \"captured\": 1} \t\n: "
                               "keep-alive\n\nevent: x\n"
                               "data: not json\ndata: "
                               "[3]\ndata:{\"captured\":4,\"kind\":\"state\"}\n"
                               "id: {\"captured\": 5}\n"}
            << QList<int> {1, 4};
        // A two-byte UTF-8 character split across two writes must be decoded only once both halves
        // have arrived.
        QTest::newRow("UTF-8 across a write")
            << QByteArrayList {"data: {\"phase\": \"recording\", \"session\": \"\xc3",
                               "\xa9\", \"captured\": 7}\n"}
            << QList<int> {7};
    }

    void lineEndings()
    {
        QFETCH(QByteArrayList, chunks);
        QFETCH(QList<int>, captured);
        FakePipeline pipeline;
        PipelineClient client;
        QList<int> seen;
        connect(&client, &PipelineClient::capturedChanged, this, [&](int n) { seen << n; });
        client.connectToPipeline(pipeline.port(), "tok");
        // Waits for the open stream and the status fetch, so the chunks below are not mixed with
        // the snapshot.
        QTRY_VERIFY(client.connected() && pipeline.openStreams() == 1);
        QTRY_COMPARE(pipeline.requests("/api/status").size(), 1);
        for (const QByteArray &chunk : chunks) {
            pipeline.send(chunk);
            // The pause keeps each chunk a separate write, so the client has to join the pieces
            // itself.
            QTest::qWait(30);
        }
        QTRY_COMPARE(seen, captured);
        // Only the UTF-8 row also checks the decoded session text.
        if (QTest::currentDataTag() == QByteArray("UTF-8 across a write"))
            QCOMPARE(client.session(), std::optional<QString>(QString::fromUtf8("\xc3\xa9")));
    }

    void streamCarriesTheTokenAndAppliesTheSnapshot()
    {
        FakePipeline pipeline;
        // Already in review after processing: the snapshot brings no outcome.
        pipeline.setState(QJsonDocument::fromJson(
                              (R"({"phase": "review", "stage": "done", )" + kBundle + "}").toUtf8())
                              .object());
        PipelineClient client;
        Heard heard(client);
        // A distinct token, so its presence can be checked on both the stream and the status
        // request.
        client.connectToPipeline(pipeline.port(), "secret");
        // The phase and stage come from the snapshot.
        QTRY_COMPARE(client.phase(), "review");
        QVERIFY(client.connected());
        QCOMPARE(client.stage(), std::optional<QString>("done"));
        QCOMPARE(pipeline.requests("/api/stream").value(0).headers.value("x-velko-token"),
                 "secret");
        QCOMPARE(pipeline.requests("/api/status").value(0).headers.value("x-velko-token"),
                 "secret");

        // The same change seen on the stream is heard.
        pipeline.sendEvent(QJsonObject {{"phase", "processing"}});
        pipeline.send(("data: {\"phase\": \"review\", " + kBundle + "}\n").toUtf8());
        QTRY_COMPARE(heard.outcomes, QStringList {"ready|Send invoices"});
    }

    void reconnectsAfterTheStreamEnds()
    {
        FakePipeline pipeline;
        PipelineClient client;
        Heard heard(client);
        client.connectToPipeline(pipeline.port(), "tok");
        QTRY_VERIFY(pipeline.openStreams() == 1 && client.connected());
        QTRY_COMPARE(pipeline.requests("/api/status").size(), 1);
        pipeline.sendEvent(QJsonObject {{"phase", "processing"}});
        QTRY_COMPARE(client.phase(), "processing");

        // The pipeline finishes while the stream is down: no outcome for a change not seen.
        pipeline.dropStreams();
        // The new state is set while no stream is open, so only the next snapshot shows it.
        pipeline.setState(QJsonObject {{"phase", "idle"}, {"error", "it broke"}});
        QTRY_COMPARE_WITH_TIMEOUT(pipeline.streamsOpened(), 2, 3000);
        QTRY_COMPARE(client.phase(), "idle");
        QVERIFY(client.connected());
        // Each stream opening fetches a fresh snapshot, two in all. That snapshot's change
        // produces no outcome.
        QCOMPARE(pipeline.requests("/api/status").size(), 2);
        QVERIFY(heard.outcomes.isEmpty());
    }

    // A line that never ends is dropped, not buffered without bound; the stream starts over.
    void anEndlessLineIsDroppedAndTheStreamReconnects()
    {
        FakePipeline pipeline;
        PipelineClient client;
        client.connectToPipeline(pipeline.port(), "tok");
        QTRY_VERIFY(pipeline.openStreams() == 1 && client.connected());
        // Six chunks of 256 KiB with no line end make 1.5 MiB, past the limit of 1048576 bytes.
        const QByteArray chunk(256 * 1024, 'x');
        // Opens a JSON string that never closes, and no line end ever follows.
        pipeline.send("data: {\"phase\": \"");
        for (int i = 0; i < 6; ++i)
            pipeline.send(chunk);
        QTRY_COMPARE_WITH_TIMEOUT(pipeline.streamsOpened(), 2, 5000);
        // The limit is logged as the last line before reconnecting.
        QCOMPARE(AppLogTail::lastLine(),
                 "client: an event line passed 1048576 bytes; dropped, reconnecting");
        // The new stream then works normally.
        QTRY_VERIFY(pipeline.openStreams() == 1 && client.connected());
        pipeline.sendEvent(QJsonObject {{"phase", "processing"}});
        QTRY_COMPARE(client.phase(), "processing");
    }

    void retriesARefusedStreamEverySecond()
    {
        FakePipeline pipeline;
        // The stream is refused with status 503 until this is changed.
        pipeline.setStreamStatus(503);
        PipelineClient client;
        QSignalSpy connected(&client, &PipelineClient::connectedChanged);
        QElapsedTimer timer;
        timer.start();
        client.connectToPipeline(pipeline.port(), "tok");
        // Waits for the third attempt, which needs two retry waits.
        QTRY_COMPARE_WITH_TIMEOUT(pipeline.streamsOpened(), 3, 4000);
        // Two waits of one second each, no backoff.
        QVERIFY2(timer.elapsed() >= 1900 && timer.elapsed() < 3500,
                 qPrintable(QString::number(timer.elapsed())));
        // A refused stream never counts as connected, and no snapshot is fetched while refused.
        QVERIFY(connected.isEmpty());
        QVERIFY(pipeline.requests("/api/status").isEmpty());

        // Once the stream is accepted, the next retry connects.
        pipeline.setStreamStatus(200);
        QTRY_VERIFY_WITH_TIMEOUT(client.connected(), 3000);
    }

    void connectingTwiceToOnePortKeepsTheStream()
    {
        FakePipeline pipeline;
        PipelineClient client;
        client.connectToPipeline(pipeline.port(), "tok");
        QTRY_VERIFY(client.connected());
        // Same port, another token: the open stream is kept, not reopened.
        client.connectToPipeline(pipeline.port(), "other");
        // Gives a reopen time to happen before the streams are counted.
        QTest::qWait(300);
        QCOMPARE(pipeline.streamsOpened(), 1);
    }

    void disconnectEndsTheStream()
    {
        FakePipeline pipeline;
        PipelineClient client;
        client.connectToPipeline(pipeline.port(), "tok");
        QTRY_VERIFY(client.connected() && pipeline.openStreams() == 1);
        pipeline.sendEvent(QJsonObject {{"phase", "processing"}, {"captured", 3}});
        QTRY_COMPARE(client.captured(), 3);

        client.disconnectFromPipeline();
        QVERIFY(!client.connected());
        // Disconnecting resets the port to 0, while other state keeps its last values.
        QCOMPARE(client.port(), 0);
        QCOMPARE(client.phase(), "processing"); // the rest keeps its last values
        QCOMPARE(QCoro::waitFor(client.post("/api/record/stop")),
                 std::optional<QString>("the pipeline is not running"));
        // The fake sees the stream closed.
        QTRY_COMPARE(pipeline.openStreams(), 0);
        // Waits longer than the one-second retry, to show that no new stream is opened.
        QTest::qWait(1500);
        QCOMPARE(pipeline.streamsOpened(), 1);
    }

    void disconnectDuringTheRetryWait()
    {
        FakePipeline pipeline;
        pipeline.setStreamStatus(500);
        PipelineClient client;
        client.connectToPipeline(pipeline.port(), "tok");
        // The first refused attempt starts the one-second wait.
        QTRY_COMPARE(pipeline.streamsOpened(), 1);
        QTest::qWait(100);
        // Disconnecting partway through the wait cancels the pending retry, so no second stream
        // opens.
        client.disconnectFromPipeline();
        QTest::qWait(1500);
        QCOMPARE(pipeline.streamsOpened(), 1);
    }

    void anotherPortReplacesTheStream()
    {
        FakePipeline first;
        FakePipeline second;
        PipelineClient client;
        client.connectToPipeline(first.port(), "tok");
        QTRY_VERIFY(first.openStreams() == 1 && client.connected());
        client.connectToPipeline(second.port(), "tok");
        QTRY_COMPARE(second.openStreams(), 1);
        // Moving to another port closes the first stream.
        QTRY_COMPARE(first.openStreams(), 0);
        first.sendEvent(QJsonObject {{"phase", "recording"}});
        second.sendEvent(QJsonObject {{"phase", "processing"}});
        QTRY_COMPARE(client.phase(), "processing");
        // The pause gives any event from the old pipeline time to arrive. It must not overwrite
        // the phase from the new one.
        QTest::qWait(100);
        QCOMPARE(client.phase(), "processing");
    }

    void deletedWhileStreaming()
    {
        FakePipeline pipeline;
        auto *client = new PipelineClient;
        client->connectToPipeline(pipeline.port(), "tok");
        QTRY_VERIFY(client->connected() && pipeline.openStreams() == 1);
        // Deleting the client mid-stream closes the stream, and no retry follows.
        delete client;
        QTRY_COMPARE(pipeline.openStreams(), 0);
        QTest::qWait(1200);
        QCOMPARE(pipeline.streamsOpened(), 1);
    }
};

// Runs the tests under a QCoreApplication with no GUI. The moc include supplies the Q_OBJECT code
// for a class defined in this .cpp file.
QTEST_GUILESS_MAIN(TestPipelineClient)
#include "tst_pipelineclient.moc"
