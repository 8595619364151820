/*
 * Checks the wording and the conditions of the confirmation that quitting asks for, and the
 * phrasing of a time relative to now. Each `_data` slot builds rows and its partner slot fetches
 * them. The partner evaluates each row at the same fixed "now", 3:00 PM, with a US English locale,
 * so that the expected texts, "today", "tomorrow" and the time formats, stay stable. The expected
 * question depends on the active run count first, then on the enabled schedules, then on the
 * paused flag.
 */
#include "core/QuitPolicy.h"

#include <QTest>

using Schedule = PipelineClient::Schedule;
using Question = QuitPolicy::Question;
// Needed for `std::optional<Question>` to be a QTest data column; without it `addColumn` and
// `QFETCH` for that column do not compile.
Q_DECLARE_METATYPE(std::optional<QuitPolicy::Question>)

class TestQuitPolicy : public QObject
{
    Q_OBJECT

private slots:
    void quitQuestion_data()
    {
        QTest::addColumn<int>("runs");
        QTest::addColumn<QList<Schedule>>("schedules");
        QTest::addColumn<bool>("paused");
        QTest::addColumn<std::optional<Question>>("question");

        // Must equal the `now` in `quitQuestion`, because the expected "today" and "tomorrow" are
        // relative to it.
        const QDateTime now(QDate(2026, 12, 11), QTime(15, 0));
        const QDateTime tomorrow(QDate(2026, 12, 12), QTime(9, 0));
        const QDateTime later(QDate(2026, 12, 20), QTime(18, 30));
        // Three enabled schedules and one disabled one; the expected text says "3 workflows", so
        // "Off" is not counted. "Morning" and "Again" tie for the earliest run, and the expected
        // text names "Morning", the first of the two in list order.
        const QList<Schedule> three {{"a", "Later", true, later},
                                     {"b", "Morning", true, tomorrow},
                                     {"c", "Again", true, tomorrow},
                                     {"d", "Off", false, now}};
        const QString keep = "Keep It in the Tray";
        const QString quit = "Quit Anyway";

        // With a run active, the running question wins even though enabled schedules exist, and it
        // has its own buttons.
        QTest::newRow("one run") << 1 << three << false
                                 << std::optional(Question {"A workflow is running",
                                                            "Quitting Velko AI stops it now.",
                                                            "Keep Running", "Quit"});
        QTest::newRow("two runs") << 2 << QList<Schedule>() << false
                                  << std::optional(Question {"2 workflows are running",
                                                             "Quitting Velko AI stops it now.",
                                                             "Keep Running", "Quit"});
        // The earliest enabled run is the next day at 9:00 AM, so the clause says "tomorrow at
        // 9:00 AM".
        QTest::newRow("three scheduled, earliest tomorrow")
            << 0 << three << false
            << std::optional(
                   Question {"Quit Velko AI?",
                             "3 workflows are scheduled. They can't run while Velko is closed — "
                             "“Morning” would miss tomorrow at 9:00 AM.",
                             keep, quit});
        // A schedule without a next time still counts as scheduled, but it gets no "would miss"
        // clause.
        QTest::newRow("one scheduled, later, no time known")
            << 0 << QList<Schedule> {{"a", "Solo", true, std::nullopt}} << false
            << std::optional(Question {
                   "Quit Velko AI?",
                   "A workflow is scheduled. They can't run while Velko is closed.", keep, quit});
        // 5:05 PM on the same day as now (3:00 PM) is phrased "today".
        QTest::newRow("one scheduled today")
            << 0
            << QList<Schedule> {{"a", "Solo", true, QDateTime(QDate(2026, 12, 11), QTime(17, 5))}}
            << false
            << std::optional(Question {"Quit Velko AI?",
                                       "A workflow is scheduled. They can't run while Velko is "
                                       "closed — “Solo” would miss today at 5:05 PM.",
                                       keep, quit});
        // Paused schedules ask nothing when no run is active, even with enabled ones present.
        QTest::newRow("all paused") << 0 << three << true << std::optional<Question>();
        // Only disabled schedules, so nothing would be missed and no question is asked.
        QTest::newRow("none on") << 0 << QList<Schedule> {{"d", "Off", false, now}} << false
                                 << std::optional<Question>();
    }

    void quitQuestion()
    {
        QFETCH(int, runs);
        QFETCH(QList<Schedule>, schedules);
        QFETCH(bool, paused);
        QFETCH(std::optional<Question>, question);
        const QDateTime now(QDate(2026, 12, 11), QTime(15, 0));
        const auto asked = QuitPolicy::question(runs, schedules, paused, now,
                                                QLocale(QLocale::English, QLocale::UnitedStates));
        // Presence is compared first; if it differs, QCOMPARE returns here and `asked` is never
        // dereferenced while empty.
        QCOMPARE(asked.has_value(), question.has_value());
        if (question) {
            QCOMPARE(asked->message, question->message);
            QCOMPARE(asked->informative, question->informative);
            QCOMPARE(asked->keepButton, question->keepButton);
            QCOMPARE(asked->quitButton, question->quitButton);
        }
    }

    void relativeWhen_data()
    {
        QTest::addColumn<QDateTime>("when");
        QTest::addColumn<QString>("said");
        // The day before now reads "yesterday"; a week ahead falls back to an abbreviated date
        // with its year.
        QTest::newRow("yesterday")
            << QDateTime(QDate(2026, 12, 10), QTime(8, 0)) << "yesterday at 8:00 AM";
        QTest::newRow("next week")
            << QDateTime(QDate(2026, 12, 18), QTime(20, 15)) << "Dec 18, 2026 at 8:15 PM";
    }

    void relativeWhen()
    {
        QFETCH(QDateTime, when);
        QFETCH(QString, said);
        const QDateTime now(QDate(2026, 12, 11), QTime(15, 0));
        QCOMPARE(
            QuitPolicy::relativeWhen(when, now, QLocale(QLocale::English, QLocale::UnitedStates)),
            said);
    }
};

QTEST_GUILESS_MAIN(TestQuitPolicy)
#include "tst_quitpolicy.moc"
