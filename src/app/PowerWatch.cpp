/*
 * Feeds the scheduler from the login manager and a clock watcher. watch() turns their signals into
 * tick() with a reason, delays the wake tick by wakeDelay and forwards poweringOff. runsChanged()
 * turns a count of running workflows into one inhibitor, held from the first run until the count
 * is back at zero.
 */
#include "app/PowerWatch.h"

#include "core/AppLog.h"
#include "platform/linux/ClockWatch.h"
#include "platform/linux/dbus/Logind.h"

#include <QTimer>

PowerWatch::PowerWatch(Options options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_logind(new Logind(m_options.systemBus, this))
{
    connect(m_logind, &Logind::inhibitFailed, this, [](const QString &reason) {
        AppLog::write(QStringLiteral("power: could not keep the computer awake — %1").arg(reason));
    });
}

void PowerWatch::watch()
{
    // m_clock marks that watching has started; a second call would connect everything again and
    // tick twice for each event.
    if (m_clock)
        return;
    connect(m_logind, &Logind::woke, this, [this] {
        QTimer::singleShot(m_options.wakeDelay, this,
                           [this] { Q_EMIT tick(QStringLiteral("wake")); });
    });
    connect(m_logind, &Logind::unlocked, this, [this] { Q_EMIT tick(QStringLiteral("unlock")); });
    connect(m_logind, &Logind::poweringOff, this, &PowerWatch::poweringOff);
    m_clock = new ClockWatch(m_options.zoneFile, this);
    connect(m_clock, &ClockWatch::clockChanged, this,
            [this] { Q_EMIT tick(QStringLiteral("clock")); });
    connect(m_clock, &ClockWatch::timeZoneChanged, this,
            [this] { Q_EMIT tick(QStringLiteral("clock")); });
}

void PowerWatch::runsChanged(int count)
{
    if (count < 0)
        return;
    // m_awake keeps the requests paired: going from 2 to 3 runs asks nothing new, and only a count
    // of 0 releases.
    if (count >= 1 && !m_awake) {
        m_logind->inhibitIdleSleep(QStringLiteral("A workflow is running"));
        m_awake = true;
    } else if (count == 0 && m_awake) {
        m_logind->releaseIdleSleep();
        m_awake = false;
    }
}
