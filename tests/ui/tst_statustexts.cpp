/*
 * Table-driven checks of StatusTexts' pure formatting functions: the tray status line together
 * with whether recording may start, pipeline stage labels, schedule entries, the shown account and
 * the elapsed clock. Each _data slot lists named rows, and the slot of the same name fetches each
 * row and compares one call's result. Nothing here opens a window or a connection, so the test
 * runs with QTEST_GUILESS_MAIN.
 */
#include "ui/StatusTexts.h"

#include <QTest>

using State = StatusTexts::State;
using Schedule = PipelineClient::Schedule;

namespace {

// The leading true is the onboarded flag, the field the first row clears. The supervisor is
// Running, so only the phase and its details vary unless a row overrides them.
State running(const QString &phase, bool starting = false, int captured = 0,
              std::optional<QString> stage = std::nullopt)
{
    return {true, SupervisorPhase::Running, phase, starting, captured, std::move(stage)};
}

} // namespace

class TestStatusTexts : public QObject
{
    Q_OBJECT

private slots:
    void statusLine_data()
    {
        QTest::addColumn<State>("state");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("canRecord");

        // Not being onboarded outranks even a recording phase.
        State notOnboarded = running("recording", true);
        notOnboarded.onboarded = false;
        QTest::newRow("not onboarded wins")
            << notOnboarded << "Finish setup to start recording" << false;
        // A supervisor that is not Running overrides the phase: Crashed reports the failure, while
        // Stopped and Starting both read Starting….
        State crashed = running("idle");
        crashed.supervisor = SupervisorPhase::Crashed;
        QTest::newRow("crashed") << crashed << "The pipeline is not running" << false;
        State stopped = running("idle");
        stopped.supervisor = SupervisorPhase::Stopped;
        QTest::newRow("stopped") << stopped << "Starting…" << false;
        State starting = running("review");
        starting.supervisor = SupervisorPhase::Starting;
        QTest::newRow("pipeline starting") << starting << "Starting…" << false;
        // starting=true reads as the recorder starting, and the captured count is left out of the
        // text.
        QTest::newRow("countdown")
            << running("recording", true, 5) << "Starting the recorder…" << false;
        QTest::newRow("recording")
            << running("recording", false, 12) << "Recording — 12 frames kept" << false;
        QTest::newRow("processing") << running("processing", false, 0, "tools")
                                    << "Building the workflow — checking tools" << false;
        QTest::newRow("processing, no stage")
            << running("processing") << "Building the workflow — working" << false;
        QTest::newRow("paused") << running("paused") << "Paused" << false;
        QTest::newRow("review") << running("review") << "Ready to review" << true;
        QTest::newRow("installed") << running("installed") << "Workflow installed" << true;
        QTest::newRow("idle") << running("idle") << "Idle" << true;
        // An unknown phase still reads Idle, but canRecord is false. Among these rows, recording
        // is allowed only in review, installed and idle.
        QTest::newRow("unknown phase") << running("calibrating") << "Idle" << false;
    }

    void statusLine()
    {
        QFETCH(State, state);
        QFETCH(QString, line);
        QFETCH(bool, canRecord);
        QCOMPARE(StatusTexts::statusLine(state), line);
        QCOMPARE(StatusTexts::canRecord(state), canRecord);
    }

    void stageLabel_data()
    {
        QTest::addColumn<std::optional<QString>>("stage");
        QTest::addColumn<QString>("label");
        QTest::newRow("process") << std::optional<QString>("process") << "processing the recording";
        QTest::newRow("extract") << std::optional<QString>("extract")
                                 << "reading the process with the model";
        QTest::newRow("tools") << std::optional<QString>("tools") << "checking tools";
        QTest::newRow("skills") << std::optional<QString>("skills") << "deriving permissions";
        // Stage names match case-sensitively, so "Tools" falls back to "working", as a missing
        // stage does.
        QTest::newRow("unknown") << std::optional<QString>("Tools") << "working";
        QTest::newRow("none") << std::optional<QString>() << "working";
    }

    void stageLabel()
    {
        QFETCH(std::optional<QString>, stage);
        QFETCH(QString, label);
        QCOMPARE(StatusTexts::stageLabel(stage), label);
    }

    void scheduleItem_data()
    {
        QTest::addColumn<Schedule>("schedule");
        QTest::addColumn<QString>("text");
        // Rows are judged against this fixed now: a run later the same day reads "today", the next
        // day reads "tomorrow", and anything further out gets a full date.
        const QDateTime now(QDate(2024, 3, 14), QTime(10, 0));
        // A schedule that is off reads "paused" even when it has a next run.
        QTest::newRow("off") << Schedule {"w", "Invoices", false, now.addSecs(60)}
                             << "Invoices — paused";
        QTest::newRow("on, no next run")
            << Schedule {"w", "Invoices", true, std::nullopt} << "Invoices — no next run";
        QTest::newRow("later today") << Schedule {"w", "Invoices", true, now.addSecs(3 * 3600)}
                                     << "Invoices — next today at 1:00 PM";
        QTest::newRow("tomorrow morning")
            << Schedule {"w", "Report", true, QDateTime(QDate(2024, 3, 15), QTime(9, 5))}
            << "Report — next tomorrow at 9:05 AM";
        QTest::newRow("next week")
            << Schedule {"w", "Report", true, QDateTime(QDate(2024, 3, 21), QTime(18, 30))}
            << "Report — next Mar 21, 2024 at 6:30 PM";
    }

    void scheduleItem()
    {
        QFETCH(Schedule, schedule);
        QFETCH(QString, text);
        const QDateTime now(QDate(2024, 3, 14), QTime(10, 0));
        // A fixed US English locale keeps the 12-hour clock and month abbreviation stable on any
        // machine.
        QCOMPARE(StatusTexts::scheduleItem(schedule, now,
                                           QLocale(QLocale::English, QLocale::UnitedStates)),
                 text);
    }

    void account_data()
    {
        QTest::addColumn<std::optional<QString>>("email");
        QTest::addColumn<std::optional<QString>>("name");
        QTest::addColumn<std::optional<QString>>("shown");
        // The e-mail is preferred. An empty e-mail counts as absent, and when nothing usable is
        // left, the result is nullopt.
        const std::optional<QString> none;
        QTest::newRow("both") << std::optional<QString>("ann@example.com")
                              << std::optional<QString>("Ann")
                              << std::optional<QString>("ann@example.com");
        QTest::newRow("name only")
            << none << std::optional<QString>("Ann") << std::optional<QString>("Ann");
        QTest::newRow("empty e-mail") << std::optional<QString>("") << std::optional<QString>("Ann")
                                      << std::optional<QString>("Ann");
        QTest::newRow("neither") << none << std::optional<QString>("") << none;
    }

    void account()
    {
        QFETCH(std::optional<QString>, email);
        QFETCH(std::optional<QString>, name);
        QFETCH(std::optional<QString>, shown);
        QCOMPARE(StatusTexts::account(email, name), shown);
    }

    void elapsed_data()
    {
        QTest::addColumn<std::optional<QDateTime>>("startedAt");
        QTest::addColumn<QString>("text");
        // A fixed UTC instant keeps every row independent of the machine's clock and time zone.
        const QDateTime now = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
        QTest::newRow("not started") << std::optional<QDateTime>() << "0:00";
        QTest::newRow("just now") << std::optional<QDateTime>(now) << "0:00";
        // Partial seconds are dropped, so 999 ms still reads 0:00.
        QTest::newRow("almost a second") << std::optional<QDateTime>(now.addMSecs(-999)) << "0:00";
        QTest::newRow("59 s") << std::optional<QDateTime>(now.addSecs(-59)) << "0:59";
        QTest::newRow("75 s") << std::optional<QDateTime>(now.addSecs(-75)) << "1:15";
        // Minutes do not roll over into hours: 3601 s reads 60:01.
        QTest::newRow("minutes not wrapped")
            << std::optional<QDateTime>(now.addSecs(-3601)) << "60:01";
        // A start time in the future is held at 0:00 rather than shown as negative.
        QTest::newRow("a clock set back") << std::optional<QDateTime>(now.addSecs(30)) << "0:00";
    }

    void elapsed()
    {
        QFETCH(std::optional<QDateTime>, startedAt);
        QFETCH(QString, text);
        const QDateTime now = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC);
        QCOMPARE(StatusTexts::elapsed(startedAt, now), text);
    }
};

QTEST_GUILESS_MAIN(TestStatusTexts)
#include "tst_statustexts.moc"
