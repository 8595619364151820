#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <chrono>

class ClockWatch;
class Logind;

// This computer's power and clock as the pipeline's scheduler needs them: keeps the computer
// awake while workflows run, and tells of a wake (after a settling delay), an unlock and a change
// of clock or time zone. Main thread only.
class PowerWatch : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        QDBusConnection systemBus = QDBusConnection::systemBus(); // logind
        std::chrono::milliseconds wakeDelay = std::chrono::seconds(15);
        QString zoneFile = QStringLiteral("/etc/localtime");
    };

    explicit PowerWatch(Options options, QObject *parent = nullptr);

    Logind &logind() { return *m_logind; }
    // Whether the idle-sleep inhibitor is asked for.
    bool awake() const { return m_awake; }

    // Starts listening to the login manager and the clock; only the first call acts.
    void watch();
    // Holds the inhibitor while one or more workflows run; a negative count changes nothing.
    void runsChanged(int count);

Q_SIGNALS:
    // "wake", "unlock" or "clock": the scheduler should look at its clock again.
    void tick(const QString &reason);
    // The computer shuts down or restarts: quitting asks nothing.
    void poweringOff();

private:
    Options m_options;
    Logind *m_logind;
    ClockWatch *m_clock = nullptr;
    bool m_awake = false;
};
