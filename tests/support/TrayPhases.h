#pragma once

#include "ui/TrayMenu.h"

#include <QTest>

// The tray menu in each phase of the pipeline, as the user reads it: a disabled item in
// brackets, a separator as "---". The tray tests read it from the menu itself and over DBusMenu,
// where the record and stop entries carry their shortcut in another notation.
namespace TrayPhases {

inline const QDateTime now(QDate(2024, 3, 14), QTime(10, 0));
// The record keys as the X11 grab describes them.
inline const QString recordKeys = "Ctrl+Alt+Super+R";

inline TrayMenu::Contents running(const QString &phase, bool starting = false, int captured = 0)
{
    TrayMenu::Contents contents;
    contents.recordKeys = recordKeys;
    contents.status = {true, SupervisorPhase::Running, phase, starting, captured, std::nullopt};
    return contents;
}

inline QList<PipelineClient::Schedule> schedules(int count)
{
    QList<PipelineClient::Schedule> all;
    for (int i = 1; i <= count; ++i)
        all << PipelineClient::Schedule {QString("w%1").arg(i), QString("Flow %1").arg(i),
                                         i % 2 == 1, QDateTime(QDate(2024, 3, 15), QTime(9, 0))};
    return all;
}

// Rows of a table with the columns "contents" (TrayMenu::Contents) and "items" (QStringList):
// the phases every tray shows alike, `record` and `stop` being the entries with their shortcut and
// `tail` what ends the menu.
inline void addRows(const QString &record, const QString &stop, const QStringList &tail)
{
    using Contents = TrayMenu::Contents;
    Contents notSetUp;
    notSetUp.recordKeys = recordKeys;
    QTest::newRow("not set up") << notSetUp
                                << QStringList {"[Finish setup to start recording]", "---",
                                                "[" + record + "]"} +
            tail;
    QTest::newRow("idle") << running("idle") << QStringList {"[Idle]", "---", record} + tail;
    Contents unbound = running("idle");
    unbound.recordKeys.clear();
    QTest::newRow("no shortcut from the desktop")
        << unbound
        << QStringList {"[Idle]", "---", "Record a task",
                        "[For a shortcut, bind \u201cvelko --toggle-recording\u201d in the "
                        "desktop\u2019s keyboard settings]"} +
            tail;
    QTest::newRow("countdown") << running("recording", true)
                               << QStringList {"[Starting the recorder…]", "---",
                                               "[" + stop + "]"} +
            tail;
    QTest::newRow("recording") << running("recording", false, 7)
                               << QStringList {"[Recording — 7 frames kept]", "---", stop} + tail;
    Contents processing = running("processing");
    processing.status.stage = "extract";
    QTest::newRow("processing")
        << processing
        << QStringList {"[Building the workflow — reading the process with the model]", "---",
                        "[" + record + "]"} +
            tail;
    Contents crashed = running("idle");
    crashed.status.supervisor = SupervisorPhase::Crashed;
    QTest::newRow("pipeline down")
        << crashed
        << QStringList {"[The pipeline is not running]", "---", "[" + record + "]"} + tail;

    Contents twelve = running("review");
    twelve.schedules = schedules(12);
    twelve.schedulesPaused = true;
    QStringList many {"[Ready to review]", "---", record, "---", "[Scheduled — all paused]"};
    for (int i = 1; i <= 8; ++i)
        many << QString("Flow %1 — %2")
                    .arg(i)
                    .arg(i % 2 == 1 ? "next tomorrow at 9:00 AM" : "paused");
    many << "Resume All Schedules";
    QTest::newRow("twelve schedules, paused") << twelve << many + tail;
}

} // namespace TrayPhases
