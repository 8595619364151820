/*
 * Builds the quit dialog's text from running and scheduled workflows. question() checks runs first
 * and returns at once, so running workflows outrank schedules. Only when nothing runs and
 * schedules are not paused does it gather enabled schedules and name the earliest next run. That
 * time is worded by relativeWhen(), and by mediumDate() when it is more than a day away.
 */
#include "core/QuitPolicy.h"

#include <QRegularExpression>

namespace QuitPolicy {

namespace {

// The locale's medium date: its long form without the weekday and with short month names.
QString mediumDate(const QDate &date, const QLocale &locale)
{
    QString format = locale.dateFormat(QLocale::LongFormat);
    // Drops the weekday with its comma or period and following spaces. For example, "dddd, MMMM d,
    // yyyy" becomes "MMMM d, yyyy", and the next line turns it into "MMM d, yyyy".
    format.remove(QRegularExpression(QStringLiteral("dddd[,.]?\\s*")));
    format.replace(QStringLiteral("MMMM"), QStringLiteral("MMM"));
    return locale.toString(date, format.trimmed());
}

} // namespace

QString relativeWhen(const QDateTime &when, const QDateTime &now, const QLocale &locale)
{
    const QDateTime local = when.toLocalTime();
    // Days are counted between local calendar dates, not 24-hour spans. From 23:50 today to 00:10
    // the next day is 1, so the text says "tomorrow".
    const qint64 days = now.toLocalTime().date().daysTo(local.date());
    QString day;
    if (days == 0)
        day = QStringLiteral("today");
    else if (days == 1)
        day = QStringLiteral("tomorrow");
    else if (days == -1)
        day = QStringLiteral("yesterday");
    else
        day = mediumDate(local.date(), locale);
    return day + QStringLiteral(" at ") + locale.toString(local.time(), QLocale::ShortFormat);
}

std::optional<Question> question(int runs, const QList<PipelineClient::Schedule> &schedules,
                                 bool paused, const QDateTime &now, const QLocale &locale)
{
    // A zero or negative count falls through to the schedule check.
    if (runs >= 1)
        return Question {runs == 1 ? QStringLiteral("A workflow is running")
                                   : QStringLiteral("%1 workflows are running").arg(runs),
                         QStringLiteral("Quitting Velko AI stops it now."),
                         QStringLiteral("Keep Running"), QStringLiteral("Quit")};

    QList<PipelineClient::Schedule> scheduled;
    if (!paused) {
        for (const PipelineClient::Schedule &schedule : schedules) {
            if (schedule.on)
                scheduled.append(schedule);
        }
    }
    if (scheduled.isEmpty())
        return std::nullopt;
    QString informative = scheduled.size() == 1
        ? QStringLiteral("A workflow is")
        : QStringLiteral("%1 workflows are").arg(scheduled.size());
    informative += QStringLiteral(" scheduled. They can't run while Velko is closed");
    // Schedules without a next time are counted but never chosen. If none has one, the sentence
    // just ends with a period.
    const PipelineClient::Schedule *earliest = nullptr;
    for (const PipelineClient::Schedule &schedule : std::as_const(scheduled)) {
        if (schedule.nextAt && (!earliest || *schedule.nextAt < *earliest->nextAt))
            earliest = &schedule;
    }
    if (earliest)
        informative += QStringLiteral(" — “%1” would miss %2.")
                           .arg(earliest->name, relativeWhen(*earliest->nextAt, now, locale));
    else
        informative += QLatin1Char('.');
    return Question {QStringLiteral("Quit Velko AI?"), informative,
                     QStringLiteral("Keep It in the Tray"), QStringLiteral("Quit Anyway")};
}

} // namespace QuitPolicy
