/*
 * Keeps the tray menu in step with the model and forwards menu actions back to it. Each signal
 * that changes what the menu shows calls render, which rebuilds the whole contents from the model,
 * its supervisor, pipeline client, account and record key. No menu state is kept here between
 * renders, and the menu's own signals map directly onto model calls.
 */
#include "app/TrayPresenter.h"

#include "app/AccountFlow.h"
#include "app/AppModel.h"
#include "app/RecordKey.h"
#include "app/RecordingControl.h"
#include "core/Supervisor.h"
#include "ui/TrayMenu.h"

TrayPresenter::TrayPresenter(AppModel &model, QObject *parent)
    : QObject(parent)
    , m_model(model)
    , m_menu(std::make_unique<TrayMenu>())
{
    PipelineClient &client = model.client();
    // One lambda serves every signal, so any change, whatever its arguments, leads to a full
    // render.
    const auto rerender = [this] {
        render();
    };
    connect(&model, &AppModel::onboardedChanged, this, rerender);
    connect(&model.supervisor(), &Supervisor::phaseChanged, this, rerender);
    connect(&client, &PipelineClient::phaseChanged, this, rerender);
    connect(&client, &PipelineClient::stageChanged, this, rerender);
    connect(&client, &PipelineClient::capturedChanged, this, rerender);
    connect(&client, &PipelineClient::startingChanged, this, rerender);
    connect(&client, &PipelineClient::schedulesChanged, this, rerender);
    connect(&client, &PipelineClient::schedulesPausedChanged, this, rerender);
    connect(&model.account(), &AccountFlow::emailChanged, this, rerender);
    connect(&model.account(), &AccountFlow::nameChanged, this, rerender);
    connect(&model.recordKey(), &RecordKey::boundChanged, this, rerender);
    // "today" and "tomorrow" move on while the menu sits closed.
    connect(m_menu.get(), &TrayMenu::aboutToShow, this, rerender);

    connect(m_menu.get(), &TrayMenu::recordToggled, this, [this] { m_model.recording().toggle(); });
    connect(m_menu.get(), &TrayMenu::workflowOpened, this,
            [this](const QString &id) { m_model.openWorkflow(id); });
    connect(m_menu.get(), &TrayMenu::pauseAllRequested, this,
            [this](bool paused) { m_model.pauseAllSchedules(paused); });
    connect(m_menu.get(), &TrayMenu::openRequested, this, [this] {
        // The opener is optional; without one, the menu's Open does nothing.
        if (m_model.mainWindowOpener)
            m_model.mainWindowOpener();
    });
    connect(m_menu.get(), &TrayMenu::settingsRequested, this, [this] { m_model.openSettings(); });
    connect(m_menu.get(), &TrayMenu::signOutRequested, this,
            [this] { m_model.account().signOut(false, false); });
    connect(m_menu.get(), &TrayMenu::updateCheckRequested, this, [this] {
        if (m_updateCheck)
            m_updateCheck();
    });
    connect(m_menu.get(), &TrayMenu::quitRequested, this, [this] { m_model.requestQuit(); });
    // The first render fills the menu before any signal arrives.
    render();
}

TrayPresenter::~TrayPresenter() = default;

bool TrayPresenter::available()
{
    return TrayMenu::available();
}

void TrayPresenter::setUpdateCheck(std::function<void()> check)
{
    m_updateCheck = std::move(check);
    // Rendering again is needed because the menu offers an update check only while one is set.
    render();
}

void TrayPresenter::show()
{
    m_menu->show();
}

// Takes a fresh snapshot on each call and passes the current time, against which the menu words
// its dates.
void TrayPresenter::render()
{
    const PipelineClient &client = m_model.client();
    TrayMenu::Contents contents;
    contents.status = {m_model.onboarded(), m_model.supervisor().phase().kind,
                       client.phase(),      client.starting(),
                       client.captured(),   client.stage()};
    contents.schedules = client.schedules();
    contents.schedulesPaused = client.schedulesPaused();
    contents.accountEmail = m_model.account().email();
    contents.accountName = m_model.account().name();
    // An empty std::function gives false, so the menu shows no update entry.
    contents.updateChannel = bool(m_updateCheck);
    contents.recordKeys = m_model.recordKey().bound();
    m_menu->render(contents, QDateTime::currentDateTime());
}
