#pragma once

#include "app/PageNavigator.h"
#include "core/PipelineClient.h"
#include "core/QuitPolicy.h"

#include <QCoro/QCoroTask>
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <sys/types.h>

class AccountFlow;
class HostControl;
class ImportFlow;
class NotificationPresenter;
class Notifications;
class PowerWatch;
class QNetworkAccessManager;
class RecordKey;
class RecordingControl;
class Supervisor;
class Windows;

// The application's central object: owns the supervisor, the pipeline client and the control
// socket, runs the launch sequence and wires the pipeline's state to the HUD, notifications, the
// power watch, the login item, the page and quitting. Main thread only.
class AppModel : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool onboarded READ onboarded NOTIFY onboardedChanged)
    Q_PROPERTY(std::optional<QString> hostError READ hostError NOTIFY hostErrorChanged)

public:
    using Page = PageNavigator::Page;

    // The services and figures the model runs with; tests replace them.
    struct Options
    {
        QDBusConnection systemBus = QDBusConnection::systemBus(); // logind
        Notifications *notifications = nullptr; // default: the desktop's notification server
        std::chrono::milliseconds wakeDelay = std::chrono::seconds(15);
        std::chrono::milliseconds pageExpiry = std::chrono::seconds(20);
        QString zoneFile = QStringLiteral("/etc/localtime");
    };

    static AppModel &shared();

    AppModel();
    explicit AppModel(Options options, QObject *parent = nullptr);
    ~AppModel() override;

    Supervisor &supervisor() { return *m_supervisor; }
    // The system-wide key that starts or stops a recording; bound as the launch wires.
    RecordKey &recordKey() { return *m_recordKey; }
    PipelineClient &client() { return *m_client; }
    HostControl *host() { return m_host.get(); }
    PowerWatch &power() { return *m_power; }
    AccountFlow &account() { return *m_account; }
    PageNavigator &pages() { return *m_pages; }
    RecordingControl &recording() { return *m_recording; }
    ImportFlow &imports() { return *m_import; }
    NotificationPresenter &presenter() { return *m_presenter; }

    bool onboarded() const { return m_onboarded; }
    std::optional<QString> hostError() const { return m_hostError; }
    bool launched() const { return m_launched; }
    bool quitting() const { return m_quitting; }
    bool launchedAtLogin() const { return m_launchedAtLogin; }
    void setLaunchedAtLogin(bool atLogin) { m_launchedAtLogin = atLogin; }

    // What shows the windows; set by the windows' layer, as the HUD and countdown of recording().
    void setWindows(std::unique_ptr<Windows> windows);
    std::function<void()> mainWindowOpener;

    // The launch sequence; only the first call acts.
    void launch();
    void startHost();
    void wire();
    void tick(const QString &reason);
    void runsChanged(int count);
    void schedulesChanged(const QList<PipelineClient::Schedule> &schedules);
    void pruneOldRecordings();
    void requestNotifications();
    void finishOnboarding();

    // Whether the locale shows a 24-hour clock.
    static bool clock24();
    void applyCaptureBackend();
    void pauseAllSchedules(bool paused);

    void webAction(const QString &name);
    void openSettings(const std::optional<QString> &section = std::nullopt);
    void openWorkflow(const QString &id);

    void importFiles(const QStringList &paths);

    void notify(const PipelineClient::Outcome &outcome);

    // The question quitting asks now, if any (none: quit without asking).
    std::optional<QuitPolicy::Question> quitQuestion(const QDateTime &now) const;
    // Asks when quitting would stop workflows: true cancels the quit.
    bool shouldKeepRunning();
    // For an update: true when it must wait for runs to end, then `then` runs.
    bool waitForRuns(std::function<void()> then);
    // A request to quit (the menu, the desktop, SIGTERM): asks when needed, then stops every
    // child and leaves the event loop. False when the user kept Velko AI running.
    bool requestQuit();
    // Ends a recording, the pipeline and the control socket (once); returns the processes that
    // survived.
    QList<pid_t> shutDown();
    void setQuitting() { m_quitting = true; }

Q_SIGNALS:
    void onboardedChanged(bool onboarded);
    void hostErrorChanged();
    // The application should come to the front (its windows, if any).
    void frontRequested();

private:
    void bringToFront();
    void setOnboarded(bool onboarded);
    void onNotificationClicked(const QVariantMap &userInfo);
    void openPage(const Page &page);

    Options m_options;
    std::unique_ptr<Supervisor> m_supervisor;
    PipelineClient *m_client;
    std::unique_ptr<HostControl> m_host;
    std::unique_ptr<Windows> m_windows;
    NotificationPresenter *m_presenter;
    PowerWatch *m_power;
    AccountFlow *m_account;
    PageNavigator *m_pages;
    RecordingControl *m_recording;
    RecordKey *m_recordKey;
    QNetworkAccessManager *m_manager;
    ImportFlow *m_import;

    bool m_onboarded = false;
    std::optional<QString> m_hostError;
    bool m_launched = false;
    bool m_launchedAtLogin = false;
    bool m_quitting = false;
    bool m_wired = false;
    bool m_shutDown = false;
    std::function<void()> m_installUpdate;
};
