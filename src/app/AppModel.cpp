#include "app/AppModel.h"

#include "app/AccountFlow.h"
#include "app/Import.h"
#include "app/LoginItem.h"
#include "app/NotificationPresenter.h"
#include "app/PowerWatch.h"
#include "app/SmokeTest.h"
#include "capture/HostControl.h"
#include "core/AppLog.h"
#include "core/DomainError.h"
#include "core/HotKey.h"
#include "core/Paths.h"
#include "core/ServerConfig.h"
#include "core/SessionStore.h"
#include "core/Supervisor.h"
#include "platform/linux/dbus/DBusNotifications.h"
#include "ui/Countdown.h"
#include "ui/DesktopWindows.h"
#include "ui/RecordingHud.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSettings>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <syslog.h>

using namespace std::chrono_literals;
using Outcome = PipelineClient::Outcome;

namespace {

const QString kRecording = QStringLiteral("recording");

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
    , m_manager(new QNetworkAccessManager(this))
{
    m_options.notifications = nullptr; // owned by the presenter now
    m_manager->setProxy(QNetworkProxy::NoProxy);
    m_onboarded = QSettings().value(QStringLiteral("onboarded")).toBool();
    permissionState = [](Permission permission) {
        return permission.state();
    };
    connect(m_presenter, &NotificationPresenter::clicked, this, &AppModel::onNotificationClicked);
    connect(m_power, &PowerWatch::tick, this, &AppModel::tick);
    connect(m_power, &PowerWatch::poweringOff, this, [this] { m_quitting = true; });
    connect(m_account, &AccountFlow::signedOut, this, [this] {
        setOnboarded(false);
        bringToFront();
    });
}

AppModel::~AppModel() = default;

void AppModel::setHud(std::unique_ptr<RecordingHud> hud)
{
    m_hud = std::move(hud);
}

void AppModel::setCountdown(std::unique_ptr<Countdown> countdown)
{
    m_countdown = std::move(countdown);
}

void AppModel::setWindows(std::unique_ptr<Windows> windows)
{
    m_windows = std::move(windows);
}

void AppModel::launch()
{
    if (m_launched)
        return;
    m_launched = true;
    startHost();
    if (ServerConfig::adoptClientProviderSettings())
        AppLog::write(QStringLiteral(
            "server: provider settings moved from the client's settings into server.env"));
    m_supervisor->setExtraEnv(QStringLiteral("VELKO_CAPTURE"), captureBackend());
    m_supervisor->setExtraEnv(QStringLiteral("VELKO_CLOCK"),
                              clock24() ? QStringLiteral("24") : QStringLiteral("12"));

    if (QCoreApplication::arguments().contains(QStringLiteral("--smoke"))) {
        m_supervisor->start();
        SmokeTest::run(*this, 60s);
        return;
    }
    wire();
    if (m_launchedAtLogin)
        QTimer::singleShot(10s, this, [this] { m_launchedAtLogin = false; });
    pruneOldRecordings();
    if (!m_onboarded)
        return; // onboarding calls finishOnboarding
    m_supervisor->start();
    m_account->refresh();
}

void AppModel::startHost()
{
    if (m_host)
        return;
    auto host = std::make_unique<HostControl>(Paths::controlSocket(), m_supervisor->token());
    try {
        host->start();
        m_host = std::move(host);
    } catch (const DomainError &error) {
        m_hostError = error.description();
        emit hostErrorChanged();
    }
}

void AppModel::wire()
{
    if (m_wired)
        return;
    m_wired = true;

    const auto onSupervisor = [this](const SupervisorPhase &phase) {
        if (phase.kind == SupervisorPhase::Running)
            m_client->connectToPipeline(phase.port, m_supervisor->token());
        else
            m_client->disconnectFromPipeline();
    };
    connect(m_supervisor.get(), &Supervisor::phaseChanged, this, onSupervisor);
    onSupervisor(m_supervisor->phase());

    connect(m_client, &PipelineClient::phaseChanged, this, &AppModel::onClientPhase);
    onClientPhase(m_client->phase());

    connect(m_client, &PipelineClient::outcomeChanged, this, [this] {
        if (const std::optional<Outcome> outcome = m_client->outcome()) {
            notify(*outcome);
            m_client->setOutcome(std::nullopt);
        }
    });
    connect(m_client, &PipelineClient::activeRunsChanged, this, &AppModel::runsChanged);
    runsChanged(m_client->activeRuns());
    connect(m_client, &PipelineClient::schedulesChanged, this, &AppModel::schedulesChanged);
    schedulesChanged(m_client->schedules());

    m_power->watch();
    m_hotKey = std::make_unique<HotKey>(Qt::Key_R,
                                        Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier,
                                        [self = QPointer(this)] {
                                            QTimer::singleShot(0, self, [self] {
                                                if (self)
                                                    self->toggleRecording();
                                            });
                                        });
    if (m_onboarded)
        requestNotifications();
}

void AppModel::onClientPhase(const QString &phase)
{
    if (phase == m_lastClientPhase)
        return;
    m_lastClientPhase = phase;
    if (phase != kRecording) {
        if (m_hud)
            m_hud->hide();
        if (m_countdown)
            m_countdown->cancel();
        return;
    }
    if (m_hud)
        m_hud->show(m_client, [self = QPointer(this)] {
            if (self)
                self->toggleRecording();
        });
    QTimer::singleShot(0, this, [this] {
        if (m_client->phase() == kRecording && m_client->starting() && m_countdown)
            m_countdown->run();
    });
}

void AppModel::runsChanged(int count)
{
    m_power->runsChanged(count);
    if (count == 0 && m_installUpdate) {
        const std::function<void()> install = std::exchange(m_installUpdate, nullptr);
        m_quitting = true;
        install();
    }
}

void AppModel::schedulesChanged(const QList<PipelineClient::Schedule> &schedules)
{
    const bool someOn = std::any_of(schedules.cbegin(), schedules.cend(),
                                    [](const PipelineClient::Schedule &s) { return s.on; });
    QSettings settings;
    if (!someOn || settings.value(QStringLiteral("loginItemChosen")).toBool())
        return;
    // Once per user: a later choice in the settings stands.
    settings.setValue(QStringLiteral("loginItemChosen"), true);
    LoginItem::set(true);
}

void AppModel::tick(const QString &reason)
{
    m_client->json(QStringLiteral("/api/schedules/tick"), QJsonObject {{"reason", reason}}, 15s);
}

void AppModel::pauseAllSchedules(bool paused)
{
    m_client->json(QStringLiteral("/api/schedules/pause-all"), QJsonObject {{"paused", paused}},
                   15s);
}

QString AppModel::captureBackend()
{
    return QSettings().value(QStringLiteral("captureBackend")).toString() ==
            QLatin1String("screenpipe")
        ? QStringLiteral("screenpipe")
        : QStringLiteral("native");
}

bool AppModel::clock24()
{
    const QString format = QLocale().timeFormat(QLocale::ShortFormat);
    return !format.isEmpty() && !format.contains(QLatin1Char('a'), Qt::CaseInsensitive);
}

void AppModel::applyCaptureBackend()
{
    m_supervisor->setExtraEnv(QStringLiteral("VELKO_CAPTURE"), captureBackend());
    if (m_supervisor->phase().kind != SupervisorPhase::Running)
        return;
    m_supervisor->clearRestarts();
    m_supervisor->stop();
    m_supervisor->start();
}

void AppModel::pruneOldRecordings()
{
    bool isInteger = false;
    int days = QSettings().value(QStringLiteral("retentionDays")).toInt(&isInteger);
    // Zero or fewer days mean "keep forever": the store then deletes nothing.
    if (!isInteger)
        days = 30;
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
    QSettings().setValue(QStringLiteral("onboarded"), onboarded);
    if (m_onboarded == onboarded)
        return;
    m_onboarded = onboarded;
    emit onboardedChanged(onboarded);
}

void AppModel::webAction(const QString &name)
{
    AppLog::write(QStringLiteral("web: %1").arg(name));
    if (name == QLatin1String("openSettings"))
        openSettings();
    else if (name == QLatin1String("signOut"))
        m_account->signOut(false, false);
    else
        AppLog::write(QStringLiteral("web: unknown action %1").arg(name));
}

void AppModel::openSettings(const std::optional<QString> &section)
{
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
    if (mainWindowOpener)
        mainWindowOpener();
    m_pages->open(page);
}

void AppModel::bringToFront()
{
    emit frontRequested();
    m_windows->raise();
}

void AppModel::setLastCommandError(const std::optional<QString> &error)
{
    if (m_lastCommandError == error)
        return;
    m_lastCommandError = error;
    emit lastCommandErrorChanged();
}

void AppModel::setImportMessage(const std::optional<QString> &message)
{
    m_importMessage = message;
    emit importMessageChanged();
}

void AppModel::importFiles(const QStringList &paths)
{
    importNow(paths);
}

QCoro::Task<> AppModel::importNow(QStringList paths)
{
    QPointer<AppModel> self(this);
    bringToFront();
    // The pipeline may still be starting: wait up to 20 seconds for it.
    for (int check = 1; self->m_supervisor->phase().kind != SupervisorPhase::Running; ++check) {
        if (check == 100)
            break;
        co_await QCoro::sleepFor(200ms);
        if (!self)
            co_return;
    }
    const SupervisorPhase phase = self->m_supervisor->phase();
    if (phase.kind != SupervisorPhase::Running) {
        const QString message =
            QStringLiteral("Velko AI could not import: the pipeline is not running.");
        self->setImportMessage(message);
        self->notify(Outcome::failed(message));
        co_return;
    }
    const QString token = self->m_supervisor->token();
    for (const QString &path : std::as_const(paths)) {
        const Import::Result result =
            co_await Import::send(self->m_manager, phase.port, token, path);
        if (!self)
            co_return;
        self->setImportMessage(result.message);
        if (result.notify)
            self->notify(Outcome::failed(result.message));
    }
}

void AppModel::toggleRecording()
{
    if (m_client->phase() != kRecording) {
        // Only a start needs them: a stop always goes through.
        std::optional<QString> missing;
        if (permissionState(Permission::Screen) != Permission::State::Granted)
            missing = QStringLiteral("Screen Recording");
        else if (permissionState(Permission::Accessibility) != Permission::State::Granted)
            missing = QStringLiteral("Accessibility");
        if (missing) {
            setLastCommandError(
                QStringLiteral("Allow %1 first — Settings → Permissions").arg(*missing));
            openSettings(QStringLiteral("permissions"));
            return;
        }
    }
    sendToggle();
}

QCoro::Task<> AppModel::sendToggle()
{
    QPointer<AppModel> self(this);
    // Decided when the task runs: two quick toggles each see the phase of their own moment.
    const bool stop = m_client->phase() == kRecording;
    const QString path =
        stop ? QStringLiteral("/api/record/stop") : QStringLiteral("/api/record/start");
    const QJsonObject body = stop ? QJsonObject() : QJsonObject {{"display", 1}};
    const std::optional<QString> error = co_await m_client->post(path, body);
    if (!self)
        co_return;
    self->setLastCommandError(error);
    if (error)
        self->notify(Outcome::failed(*error));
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
    if (userInfo.value(QStringLiteral("open")).toString() == QLatin1String("run"))
        m_pages->open({{QStringLiteral("page"), QStringLiteral("run")}});
}

std::optional<QuitPolicy::Question> AppModel::quitQuestion(const QDateTime &now) const
{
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
    const QList<pid_t> survivors = shutDown();
    if (!survivors.isEmpty()) {
        QStringList ids;
        for (const pid_t pid : survivors)
            ids << QString::number(pid);
        systemLog(QStringLiteral("Velko AI: processes still alive after SIGKILL: [%1]")
                      .arg(ids.join(QStringLiteral(", "))));
    }
    AppLog::flush();
    QCoreApplication::quit();
    return true;
}

QList<pid_t> AppModel::shutDown()
{
    if (std::exchange(m_shutDown, true))
        return {};
    // The recording ends first: asked by the pipeline to stop, it would transcribe at length.
    if (m_host)
        m_host->stop();
    return m_supervisor->stop();
}
