/*
 * Builds the short texts the user sees about the recording state, the pipeline's stage, schedules,
 * the signed-in account and elapsed time. Each function works only from the values passed in and
 * keeps no state of its own.
 */
#include "ui/StatusTexts.h"

#include "core/QuitPolicy.h"

namespace StatusTexts {

// The checks go from the broadest condition down: setup first, then the supervisor, then the
// pipeline's phase. So a crashed pipeline reads as not running even if its last phase was
// "recording". Any phase not listed here, "idle" included, gives "Idle".
QString statusLine(const State &state)
{
    if (!state.onboarded)
        return QStringLiteral("Finish setup to start recording");
    if (state.supervisor == SupervisorPhase::Crashed)
        return QStringLiteral("The pipeline is not running");
    if (state.supervisor != SupervisorPhase::Running)
        return QStringLiteral("Starting…");
    if (state.phase == QLatin1String("recording"))
        return state.starting ? QStringLiteral("Starting the recorder…")
                              : QStringLiteral("Recording — %1 frames kept").arg(state.captured);
    if (state.phase == QLatin1String("processing"))
        return QStringLiteral("Building the workflow — ") + stageLabel(state.stage);
    if (state.phase == QLatin1String("paused"))
        return QStringLiteral("Paused");
    if (state.phase == QLatin1String("review"))
        return QStringLiteral("Ready to review");
    if (state.phase == QLatin1String("installed"))
        return QStringLiteral("Workflow installed");
    return QStringLiteral("Idle");
}

// An absent stage and any unknown key both fall through to "working".
QString stageLabel(const std::optional<QString> &stage)
{
    const QString key = stage.value_or(QString());
    if (key == QLatin1String("process"))
        return QStringLiteral("processing the recording");
    if (key == QLatin1String("extract"))
        return QStringLiteral("reading the process with the model");
    if (key == QLatin1String("tools"))
        return QStringLiteral("checking tools");
    if (key == QLatin1String("skills"))
        return QStringLiteral("deriving permissions");
    return QStringLiteral("working");
}

// Only phases with no recording or processing under way allow a start, so "paused", "recording"
// and "processing" all give false.
bool canRecord(const State &state)
{
    return state.onboarded && state.supervisor == SupervisorPhase::Running &&
        (state.phase == QLatin1String("idle") || state.phase == QLatin1String("review") ||
         state.phase == QLatin1String("installed"));
}

QString scheduleItem(const PipelineClient::Schedule &schedule, const QDateTime &now,
                     const QLocale &locale)
{
    QString detail;
    // A schedule that is switched off reads "paused" even when a next run time is set.
    if (!schedule.on)
        detail = QStringLiteral("paused");
    else if (!schedule.nextAt)
        detail = QStringLiteral("no next run");
    else
        detail = QStringLiteral("next ") + QuitPolicy::relativeWhen(*schedule.nextAt, now, locale);
    return schedule.name + QStringLiteral(" — ") + detail;
}

std::optional<QString> account(const std::optional<QString> &email,
                               const std::optional<QString> &name)
{
    // The account service may send an empty field for one it does not know.
    if (email && !email->isEmpty())
        return email;
    if (name && !name->isEmpty())
        return name;
    return std::nullopt;
}

// For example, 125 seconds gives "2:05" and 3725 gives "62:05". A start later than now is clamped
// to zero and gives "0:00".
QString elapsed(const std::optional<QDateTime> &startedAt, const QDateTime &now)
{
    if (!startedAt)
        return QStringLiteral("0:00");
    const qint64 seconds = std::max<qint64>(0, startedAt->secsTo(now));
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

} // namespace StatusTexts
