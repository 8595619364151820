/*
 * Waits for the freshly started pipeline to reach a state where StatusTexts::canRecord allows a
 * recording, then toggles once. It checks again on every phase change of the supervisor and the
 * client, and once after the launch. A single-shot timer bounds the wait. The first finish() sets
 * m_done, so later signals and the timer do nothing. A drop is reported through the model's
 * notification, and either way finished is emitted and the object deleted.
 */
#include "app/PendingToggle.h"

#include "app/AppModel.h"
#include "app/RecordingControl.h"
#include "core/AppLog.h"
#include "core/Supervisor.h"
#include "ui/StatusTexts.h"

PendingToggle::PendingToggle(AppModel &model, std::chrono::milliseconds patience)
    : QObject(&model)
    , m_model(model)
{
    connect(&model.supervisor(), &Supervisor::phaseChanged, this, &PendingToggle::check);
    connect(&model.client(), &PipelineClient::phaseChanged, this, &PendingToggle::check);
    connect(&m_patience, &QTimer::timeout, this,
            [this] { finish(QStringLiteral("The pipeline did not start in time.")); });
    m_patience.setSingleShot(true);
    m_patience.start(patience);
    // After the launch has had its turn: the model decides then whether the pipeline starts.
    QMetaObject::invokeMethod(this, &PendingToggle::check, Qt::QueuedConnection);
}

void PendingToggle::check()
{
    if (m_done)
        return;
    StatusTexts::State state;
    state.onboarded = m_model.onboarded();
    state.supervisor = m_model.supervisor().phase().kind;
    state.phase = m_model.client().phase();
    // Not being set up is checked first, so an onboarding user gets that reason even if the
    // pipeline also crashed.
    if (!state.onboarded)
        return finish(QStringLiteral("Velko AI is not set up yet."));
    if (state.supervisor == SupervisorPhase::Crashed)
        return finish(QStringLiteral("The pipeline is not running."));
    // Any other not-ready state keeps waiting for the next phase change or the timeout.
    if (!StatusTexts::canRecord(state))
        return;
    // Finished before toggling, so a phase change caused by the toggle finds m_done set.
    finish({});
    m_model.recording().toggle();
}

void PendingToggle::finish(const QString &dropped)
{
    m_done = true;
    m_patience.stop();
    if (dropped.isEmpty()) {
        AppLog::write(QStringLiteral("toggle: started a recording asked for before Velko AI ran"));
    } else {
        AppLog::write(QStringLiteral("toggle: dropped, %1").arg(dropped));
        m_model.notify(
            PipelineClient::Outcome::failed(QStringLiteral("No recording started: ") + dropped));
    }
    Q_EMIT finished(dropped);
    deleteLater();
}
