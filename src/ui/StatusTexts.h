#pragma once

#include "core/PipelineClient.h"
#include "core/Supervisor.h"

#include <QDateTime>
#include <QList>
#include <QLocale>
#include <QString>

#include <optional>

// What the tray menu and the recording indicator say about the application's state.
namespace StatusTexts {

struct State
{
    bool onboarded = false;
    SupervisorPhase::Kind supervisor = SupervisorPhase::Stopped;
    QString phase = QStringLiteral("idle"); // the pipeline's
    bool starting = false;
    int captured = 0;
    std::optional<QString> stage;
};

// Where the desktop lets no application register a shortcut, the user binds one to this.
inline const QString shortcutHint = QString::fromUtf8(
    "For a shortcut, bind \u201cvelko --toggle-recording\u201d in the desktop\u2019s keyboard "
    "settings");
// The menu shows at most this many schedules.
constexpr qsizetype shownSchedules = 8;

QString statusLine(const State &state);
QString stageLabel(const std::optional<QString> &stage);
// A recording can start: set up, the pipeline running and not busy with a recording.
bool canRecord(const State &state);

// "{name} — paused", "… — no next run", "… — next tomorrow at 9:00 AM".
QString scheduleItem(const PipelineClient::Schedule &schedule, const QDateTime &now,
                     const QLocale &locale);
// The e-mail address, else the name; none when neither is known.
std::optional<QString> account(const std::optional<QString> &email,
                               const std::optional<QString> &name);

// "m:ss" since the start, minutes not wrapped into hours; "0:00" before the start is known.
QString elapsed(const std::optional<QDateTime> &startedAt, const QDateTime &now);

} // namespace StatusTexts
