#pragma once

#include "core/Permission.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class Countdown;
class PipelineClient;
class RecordingHud;

// Starting and stopping a recording from the menu, the HUD or the hot key, and what a recording
// shows while it runs: the HUD for the whole recording, the countdown while the recorder starts.
// Main thread only.
class RecordingControl : public QObject
{
    Q_OBJECT
    Q_PROPERTY(std::optional<QString> lastCommandError READ lastCommandError NOTIFY
                   lastCommandErrorChanged)

public:
    explicit RecordingControl(PipelineClient &client, QObject *parent = nullptr);
    ~RecordingControl() override;

    void setHud(std::unique_ptr<RecordingHud> hud);
    void setCountdown(std::unique_ptr<Countdown> countdown);
    // The permission states a start needs; the real ones by default.
    std::function<Permission::State(Permission)> permissionState;

    std::optional<QString> lastCommandError() const { return m_lastCommandError; }

    // Asks the pipeline to stop a running recording, or to start one when screen recording and
    // accessibility are allowed.
    void toggle();
    // Follows the pipeline's phase: shows the HUD and the countdown when a recording starts.
    void phaseChanged(const QString &phase);

Q_SIGNALS:
    void lastCommandErrorChanged();
    // A start lacks a permission: the permission settings should be shown.
    void permissionsNeeded();
    // The pipeline refused or did not answer; the message is for the user.
    void failed(const QString &message);

private:
    QCoro::Task<> send();
    void setLastCommandError(const std::optional<QString> &error);

    PipelineClient &m_client;
    std::unique_ptr<RecordingHud> m_hud;
    std::unique_ptr<Countdown> m_countdown;
    std::optional<QString> m_lastCommandError;
    QString m_lastPhase;
};
