/*
 * Central application object: it builds the supervisor, pipeline client, windows, notifications,
 * power watch, account, page, recording and import flows and connects them. launch starts the
 * control host, sets the pipeline's environment, then either runs the smoke test or wires the
 * signals and, once onboarded, starts the supervisor. The supervisor's phase drives the client's
 * connection, and the client's phase, outcomes, run count and schedules feed recording control,
 * notifications, the power watch and the login item. Quitting asks quitQuestion and
 * shouldKeepRunning first, then shutDown stops the host before the supervisor, at most once.
 */
#include "app/AppModel.h"

#include "app/AccountFlow.h"
#include "app/ImportFlow.h"
#include "app/LoginItem.h"
#include "app/NotificationPresenter.h"
#include "app/PowerWatch.h"
#include "app/RecordKey.h"
#include "app/RecordingControl.h"
#include "app/ScreenLossNotice.h"
#include "app/SmokeTest.h"
#include "capture/HostControl.h"
#include "core/AppLog.h"
#include "core/DomainError.h"
#include "core/Paths.h"
#include "core/PrivateFolder.h"
#include "core/ServerConfig.h"
#include "core/SessionStore.h"
#include "core/Settings.h"
#include "core/Supervisor.h"
#include "platform/linux/dbus/DBusNotifications.h"
#include "ui/DesktopWindows.h"

#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QFileInfo>
#include <QJsonObject>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSettings>
#include <QTimer>

#include <syslog.h>

using namespace std::chrono_literals;
using Outcome = PipelineClient::Outcome;

namespace {

// The line goes through "%s" so a percent sign in it is not read as a format directive.
void systemLog(const QString &line)
{
    ::syslog(LOG_USER | LOG_NOTICE, "%s", line.toUtf8().constData());
}

} // namespace

AppModel &AppModel::shared()
{
    // Alive until the process ends: the desktop's callbacks may arrive up to the last moment.
    static AppModel *model = new AppModel;
    return *model;
}

AppModel::AppModel()
    : AppModel(Options())
{ }

// AccountFlow and ImportFlow dereference m_supervisor in this list, which needs m_supervisor
// declared before them in the class, since members are built in declaration order.
AppModel::AppModel(Options options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_supervisor(std::make_unique<Supervisor>())
    , m_client(new PipelineClient(this))
    , m_windows(std::make_unique<DesktopWindows>())
    , m_presenter(new NotificationPresenter(
          m_options.notifications ? m_options.notifications : new DBusNotifications, this))
    , m_power(new PowerWatch({m_options.systemBus, m_options.wakeDelay, m_options.zoneFile}, this))
    , m_account(new AccountFlow(*m_supervisor, this))
    , m_pages(new PageNavigator(m_options.pageExpiry, this))
    , m_recording(new RecordingControl(*m_client, this))
    , m_recordKey(new RecordKey([this] { m_recording->toggle(); }, this))
    , m_manager(new QNetworkAccessManager(this))
    , m_import(new ImportFlow(*m_supervisor, m_manager, this))
{
    m_options.notifications = nullptr; // owned by the presenter now
    // The manager connects directly and ignores any system proxy.
    m_manager->setProxy(QNetworkProxy::NoProxy);
    // Cached here; setOnboarded keeps the setting and this copy in step.
    m_onboarded = QSettings().value(Settings::onboarded).toBool();
    connect(m_recording, &RecordingControl::permissionsNeeded, this,
            [this] { openSettings(QStringLiteral("permissions")); });
    connect(m_recording, &RecordingControl::failed, this,
            [this](const QString &message) { notify(Outcome::failed(message)); });
    connect(m_import, &ImportFlow::failed, this,
            [this](const QString &message) { notify(Outcome::failed(message)); });
    connect(m_presenter, &NotificationPresenter::clicked, this, &AppModel::onNotificationClicked);
    connect(m_power, &PowerWatch::tick, this, &AppModel::tick);
    // With m_quitting set, quitQuestion returns nothing, so a power-off is never met with a
    // keep-running question.
    connect(m_power, &PowerWatch::poweringOff, this, [this] { m_quitting = true; });
    // Signing out sends the application back to onboarding.
    connect(m_account, &AccountFlow::signedOut, this, [this] {
        setOnboarded(false);
        bringToFront();
    });
}

AppModel::~AppModel() = default;

void AppModel::setWindows(std::unique_ptr<Windows> windows)
{
    m_windows = std::move(windows);
}

void AppModel::launch()
{
    // Later calls do nothing.
    if (m_launched)
        return;
    m_launched = true;
    // The host starts before anything else, in smoke mode too.
    startHost();
    if (ServerConfig::adoptClientProviderSettings())
        AppLog::write(QStringLiteral(
            "server: provider settings moved from the client's settings into server.env"));
    // The environment is set before any start; applyCaptureBackend updates the recorder value
    // later and restarts.
    m_supervisor->setExtraEnv(QStringLiteral("VELKO_CAPTURE"), Settings::recorder());
    m_supervisor->setExtraEnv(QStringLiteral("VELKO_CLOCK"),
                              clock24() ? QStringLiteral("24") : QStringLiteral("12"));

    // The smoke test starts the pipeline whatever the onboarding state, and nothing is wired.
    if (QCoreApplication::arguments().contains(QStringLiteral("--smoke"))) {
        m_supervisor->start();
        SmokeTest::run(*this, 60s);
        return;
    }
    wire();
    // The at-login flag holds only for the first 10 seconds after launch.
    if (m_launchedAtLogin)
        QTimer::singleShot(10s, this, [this] { m_launchedAtLogin = false; });
    pruneOldRecordings();
    if (!m_onboarded)
        return; // onboarding calls finishOnboarding
    m_supervisor->start();
    // Not awaited; the account fills in when the request returns.
    m_account->refresh();
}

void AppModel::startHost()
{
    // Only one host is ever made.
    if (m_host)
        return;
    const QString socket = Paths::controlSocket();
    // Another user must not be able to take the socket's name before us and hear the token.
    if (const std::optional<QString> refused = PrivateFolder::ensure(QFileInfo(socket).path())) {
        m_hostError = *refused;
        Q_EMIT hostErrorChanged();
        return;
    }
    // The host gets the same token the client uses to reach the pipeline.
    auto host = std::make_unique<HostControl>(socket, m_supervisor->token());
    // The notice outlives the host: the model's children go after its members.
    auto *screenLoss = new ScreenLossNotice(this);
    connect(screenLoss, &ScreenLossNotice::screenLost, this, &AppModel::notify);
    host->setLineListener([screenLoss](const QJsonObject &line) { screenLoss->lineSent(line); });
    // m_host is set only when start() succeeds; on a DomainError the host is destroyed here and
    // the error is published.
    try {
        host->start();
        m_host = std::move(host);
    } catch (const DomainError &error) {
        m_hostError = error.description();
        Q_EMIT hostErrorChanged();
    }
}

void AppModel::wire()
{
    // Connections are made once, so repeated calls cannot double them.
    if (m_wired)
        return;
    m_wired = true;

    // A Running phase connects the client to its port with the supervisor's token; any other phase
    // disconnects it.
    const auto onSupervisor = [this](const SupervisorPhase &phase) {
        if (phase.kind == SupervisorPhase::Running)
            m_client->connectToPipeline(phase.port, m_supervisor->token());
        else
            m_client->disconnectFromPipeline();
    };
    connect(m_supervisor.get(), &Supervisor::phaseChanged, this, onSupervisor);
    // Applied at once to the current phase, since no phaseChanged may follow; the calls at the
    // other connections below do the same.
    onSupervisor(m_supervisor->phase());

    connect(m_client, &PipelineClient::phaseChanged, m_recording, &RecordingControl::phaseChanged);
    m_recording->phaseChanged(m_client->phase());

    connect(m_client, &PipelineClient::outcomeChanged, this, [this] {
        if (const std::optional<Outcome> outcome = m_client->outcome()) {
            notify(*outcome);
            // Cleared after showing so the same outcome is not notified twice; if clearing emits
            // outcomeChanged again, the lambda finds nullopt and does nothing.
            m_client->setOutcome(std::nullopt);
        }
    });
    connect(m_client, &PipelineClient::activeRunsChanged, this, &AppModel::runsChanged);
    runsChanged(m_client->activeRuns());
    connect(m_client, &PipelineClient::schedulesChanged, this, &AppModel::schedulesChanged);
    schedulesChanged(m_client->schedules());

    m_power->watch();
    m_recordKey->bind();
    // Before onboarding the request waits for finishOnboarding.
    if (m_onboarded)
        requestNotifications();
}

void AppModel::runsChanged(int count)
{
    m_power->runsChanged(count);
    // exchange empties the stored update before it runs, so a later count of zero cannot install
    // it twice; m_quitting is set first so no keep-running question blocks the quit.
    if (count == 0 && m_installUpdate) {
        const std::function<void()> install = std::exchange(m_installUpdate, nullptr);
        m_quitting = true;
        install();
    }
}

void AppModel::schedulesChanged(const QList<PipelineClient::Schedule> &schedules)
{
    // The first time any schedule is on and no login-item choice was recorded, the choice is
    // recorded and launching at login is turned on.
    const bool someOn = std::any_of(schedules.cbegin(), schedules.cend(),
                                    [](const PipelineClient::Schedule &s) { return s.on; });
    QSettings settings;
    if (!someOn || settings.value(Settings::loginItemChosen).toBool())
        return;
    // Once per user: a later choice in the settings stands.
    settings.setValue(Settings::loginItemChosen, true);
    LoginItem::set(true);
}

void AppModel::tick(const QString &reason)
{
    // Forwards the power watch's reason to the pipeline with a 15s duration argument.
    m_client->json(QStringLiteral("/api/schedules/tick"), QJsonObject {{"reason", reason}}, 15s);
}

void AppModel::pauseAllSchedules(bool paused)
{
    m_client->json(QStringLiteral("/api/schedules/pause-all"), QJsonObject {{"paused", paused}},
                   15s);
}

bool AppModel::clock24()
{
    const QString format = QLocale().timeFormat(QLocale::ShortFormat);
    // An 'a' in the short time format means an AM/PM marker: "h:mm AP" gives 12-hour and "HH:mm"
    // 24-hour; an empty format counts as 12-hour.
    return !format.isEmpty() && !format.contains(QLatin1Char('a'), Qt::CaseInsensitive);
}

void AppModel::applyCaptureBackend()
{
    m_supervisor->setExtraEnv(QStringLiteral("VELKO_CAPTURE"), Settings::recorder());
    // A stopped or starting pipeline takes the new recorder at its next start; a running one is
    // restarted now.
    if (m_supervisor->phase().kind != SupervisorPhase::Running)
        return;
    m_supervisor->clearRestarts();
    m_supervisor->stop();
    m_supervisor->start();
}

void AppModel::pruneOldRecordings()
{
    const int days = Settings::retention();
    // Only deletions are logged, with their count and the retention in days.
    const QStringList deleted = SessionStore(Paths::dataDir()).prune(days, std::nullopt);
    if (!deleted.isEmpty())
        systemLog(QStringLiteral("Velko AI: deleted %1 recording(s) older than %2 days")
                      .arg(deleted.size())
                      .arg(days));
}

void AppModel::requestNotifications()
{
    m_presenter->requestAuthorization();
}

void AppModel::finishOnboarding()
{
    setOnboarded(true);
    requestNotifications();
    m_supervisor->start();
    m_account->refresh();
}

void AppModel::setOnboarded(bool onboarded)
{
    // The setting is written even when unchanged; the signal fires only on a change.
    QSettings().setValue(Settings::onboarded, onboarded);
    if (m_onboarded == onboarded)
        return;
    m_onboarded = onboarded;
    Q_EMIT onboardedChanged(onboarded);
}

void AppModel::webAction(const QString &name)
{
    AppLog::write(QStringLiteral("web: %1").arg(name));
    // Unknown names are only logged.
    if (name == QLatin1String("openSettings"))
        openSettings();
    else if (name == QLatin1String("signOut"))
        m_account->signOut(false, false);
    else
        AppLog::write(QStringLiteral("web: unknown action %1").arg(name));
}

void AppModel::openSettings(const std::optional<QString> &section)
{
    // Without a section the page gets an empty one.
    openPage({{QStringLiteral("page"), QStringLiteral("settings")},
              {QStringLiteral("section"), section.value_or(QString())}});
}

void AppModel::openWorkflow(const QString &id)
{
    openPage({{QStringLiteral("page"), QStringLiteral("workflow")}, {QStringLiteral("id"), id}});
}

void AppModel::openPage(const Page &page)
{
    bringToFront();
    // The opener is optional; without one the page is still opened.
    if (mainWindowOpener)
        mainWindowOpener();
    m_pages->open(page);
}

void AppModel::bringToFront()
{
    Q_EMIT frontRequested();
    m_windows->raise();
}

void AppModel::importFiles(const QStringList &paths)
{
    bringToFront();
    m_import->importFiles(paths);
}

void AppModel::notify(const Outcome &outcome)
{
    m_presenter->notify(outcome);
}

void AppModel::onNotificationClicked(const QVariantMap &userInfo)
{
    bringToFront();
    if (mainWindowOpener)
        mainWindowOpener();
    // Only a notification whose "open" is "run" picks a page; any other just raises the window.
    if (userInfo.value(QStringLiteral("open")).toString() == QLatin1String("run"))
        m_pages->open({{QStringLiteral("page"), QStringLiteral("run")}});
}

std::optional<QuitPolicy::Question> AppModel::quitQuestion(const QDateTime &now) const
{
    // No question while already quitting, before onboarding, or when the pipeline is not running,
    // so the quit goes ahead.
    if (m_quitting || !m_onboarded || m_supervisor->phase().kind != SupervisorPhase::Running)
        return std::nullopt;
    return QuitPolicy::question(m_client->activeRuns(), m_client->schedules(),
                                m_client->schedulesPaused(), now, QLocale());
}

bool AppModel::shouldKeepRunning()
{
    const std::optional<QuitPolicy::Question> question = quitQuestion(QDateTime::currentDateTime());
    if (!question)
        return false;
    bringToFront();
    // The user chose to quit after all.
    if (!m_windows->askToKeepRunning(*question))
        return false;
    // Nothing runs now: it stays in the tray with its windows closed.
    if (m_client->activeRuns() == 0)
        m_windows->closeAll();
    return true;
}

bool AppModel::waitForRuns(std::function<void()> then)
{
    const int runs = m_client->activeRuns();
    // With no run the caller proceeds now and the quit is flagged; otherwise the callback waits
    // for runsChanged to report zero.
    if (runs < 1) {
        m_quitting = true;
        return false;
    }
    AppLog::write(QStringLiteral("update: waits for %1 run(s) to end").arg(runs));
    m_installUpdate = std::move(then);
    return true;
}

bool AppModel::requestQuit()
{
    if (shouldKeepRunning())
        return false;
    m_quitting = true;
    // Returns the processes that survived even SIGKILL.
    const QList<pid_t> survivors = shutDown();
    if (!survivors.isEmpty()) {
        QStringList ids;
        for (const pid_t pid : survivors)
            ids << QString::number(pid);
        systemLog(QStringLiteral("Velko AI: processes still alive after SIGKILL: [%1]")
                      .arg(ids.join(QStringLiteral(", "))));
    }
    // Flushed before exit so the last log lines are kept.
    AppLog::flush();
    // Not quit(): that first asks every window to close, and a window that stays (the main
    // window without a tray only minimises) would cancel a quit already decided.
    QCoreApplication::exit(0);
    return true;
}

QList<pid_t> AppModel::shutDown()
{
    // A second call, from any path, returns an empty list without stopping anything again.
    if (std::exchange(m_shutDown, true))
        return {};
    // The recording ends first: asked by the pipeline to stop, it would transcribe at length.
    if (m_host)
        m_host->stop();
    // Its survivors are what requestQuit logs.
    return m_supervisor->stop();
}
