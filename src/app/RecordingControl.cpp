/*
 * Turns a toggle into a start or stop request to the pipeline and keeps the HUD and countdown in
 * step with the pipeline's phase. toggle() checks the Screen and Accessibility permissions, only
 * for a start, before send() posts to the record endpoints and stores any error as
 * lastCommandError. phaseChanged() must be fed the client's phase: entering "recording" shows the
 * HUD, whose stop control calls toggle(), and leaving it hides the HUD and cancels the countdown.
 */
#include "app/RecordingControl.h"

#include "core/PipelineClient.h"
#include "ui/Countdown.h"
#include "ui/RecordingHud.h"

#include <QJsonObject>
#include <QPointer>
#include <QTimer>

namespace {

const QString kRecording = QStringLiteral("recording");

} // namespace

RecordingControl::RecordingControl(PipelineClient &client, QObject *parent)
    : QObject(parent)
    , m_client(client)
{
    // A replaceable member; by default it asks the permission itself.
    permissionState = [](Permission permission) {
        return permission.state();
    };
}

RecordingControl::~RecordingControl() = default;

void RecordingControl::setHud(std::unique_ptr<RecordingHud> hud)
{
    m_hud = std::move(hud);
}

void RecordingControl::setCountdown(std::unique_ptr<Countdown> countdown)
{
    m_countdown = std::move(countdown);
}

void RecordingControl::toggle()
{
    if (m_client.phase() != kRecording) {
        // Only a start needs them: a stop always goes through.
        std::optional<QString> missing;
        // Screen is checked first, so with both missing the message names Screen Recording.
        if (permissionState(Permission::Screen) != Permission::State::Granted)
            missing = QStringLiteral("Screen Recording");
        else if (permissionState(Permission::Accessibility) != Permission::State::Granted)
            missing = QStringLiteral("Accessibility");
        if (missing) {
            setLastCommandError(
                QStringLiteral("Allow %1 first — Settings → Permissions").arg(*missing));
            Q_EMIT permissionsNeeded();
            return;
        }
    }
    // Not awaited: the request runs on and reports through lastCommandError and failed().
    send();
}

QCoro::Task<> RecordingControl::send()
{
    QPointer<RecordingControl> self(this);
    // Decided when the task runs: two quick toggles each see the phase of their own moment.
    const bool stop = m_client.phase() == kRecording;
    const QString path =
        stop ? QStringLiteral("/api/record/stop") : QStringLiteral("/api/record/start");
    const QJsonObject body = stop ? QJsonObject() : QJsonObject {{"display", 1}};
    const std::optional<QString> error = co_await m_client.post(path, body);
    // This object may be destroyed while the post is pending, so every use after the await goes
    // through self.
    if (!self)
        co_return;
    self->setLastCommandError(error);
    if (error)
        Q_EMIT self->failed(*error);
}

void RecordingControl::phaseChanged(const QString &phase)
{
    // A repeated phase is ignored, so the HUD is not shown a second time.
    if (phase == m_lastPhase)
        return;
    m_lastPhase = phase;
    if (phase != kRecording) {
        if (m_hud)
            m_hud->hide();
        if (m_countdown)
            m_countdown->cancel();
        return;
    }
    if (m_hud)
        m_hud->show(&m_client, [self = QPointer(this)] {
            if (self)
                self->toggle();
        });
    // Deferred to a later turn of the event loop; the countdown runs only if the client is still
    // recording and reports starting by then.
    QTimer::singleShot(0, this, [this] {
        if (m_client.phase() == kRecording && m_client.starting() && m_countdown)
            m_countdown->run();
    });
}

void RecordingControl::setLastCommandError(const std::optional<QString> &error)
{
    if (m_lastCommandError == error)
        return;
    m_lastCommandError = error;
    Q_EMIT lastCommandErrorChanged();
}
