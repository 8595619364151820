#pragma once

#include "core/PipelineClient.h"

#include <QDateTime>
#include <QList>
#include <QLocale>
#include <QString>

#include <optional>

// Whether quitting would stop workflows that run or are scheduled, and the question that says so.
namespace QuitPolicy {

// What the quit dialog asks; the first button keeps Velko AI running.
struct Question
{
    QString message;
    QString informative;
    QString keepButton;
    QString quitButton;
    bool operator==(const Question &) const = default;
};

// The question for these runs and schedules; none when quitting stops nothing.
std::optional<Question> question(int runs, const QList<PipelineClient::Schedule> &schedules,
                                 bool paused, const QDateTime &now, const QLocale &locale);

// "today at 9:00 AM", "tomorrow at …", else the date and the time in the locale's styles.
QString relativeWhen(const QDateTime &when, const QDateTime &now, const QLocale &locale);

} // namespace QuitPolicy
