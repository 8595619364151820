// Renders the tray menu in each phase, the recording indicator, the countdown, the tray icons,
// the onboarding's steps and the answers to a check for updates, light and dark, into PNG files
// in the folder given as the first argument.
#include "core/Paths.h"
#include "core/PipelineClient.h"
#include "support/DarkPalette.h"
#include "ui/CountdownPanel.h"
#include "ui/CountdownWindow.h"
#include "ui/HudPanel.h"
#include "ui/HudWindow.h"
#include "ui/OnboardingView.h"
#include "ui/PermissionsList.h"
#include "ui/PermissionsStep.h"
#include "ui/TrayMenu.h"
#include "ui/UpdateMessage.h"

#include <QApplication>
#include <QCoro/QCoroSignal>
#include <QDir>
#include <QIcon>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

namespace {

using Schedule = PipelineClient::Schedule;

// Drives each widget with canned data and saves what it shows, once with the light palette and
// once with the dark one. main calls shoot() for light, then dark. shoot() sets the application
// palette, steps TrayMenu through its phases, feeds PipelineClient state maps to the HUD, runs the
// countdown and draws the tray icons, then hands on to shootOnboarding() and shootUpdates(). Each
// capture waits briefly so layout and painting settle before grab(), floating widgets are placed
// on a coloured desktop patch by onDesktop(), and save() adds a -light or -dark suffix. The light
// palette comes from a Fusion style that is deleted right after. Any failed write turns into exit
// status 1.
QPalette schemePalette(bool dark)
{
    return dark ? darkPalette()
                : std::unique_ptr<QStyle>(QStyleFactory::create("Fusion"))->standardPalette();
}

// A widget's own pixels on a patch of desktop, as the user sees it over their windows.
QImage onDesktop(const QImage &widget, bool dark, int margin = 24)
{
    // Measured in logical pixels: a 200×100 grab at device pixel ratio 2 with the default margin
    // of 24 gives a 148×98 canvas, and QPainter draws the grab at its logical size inside the
    // margin.
    QImage canvas(widget.size() / widget.devicePixelRatio() + QSize(2 * margin, 2 * margin),
                  QImage::Format_ARGB32);
    canvas.fill(dark ? QColor(58, 62, 70) : QColor(214, 219, 226));
    QPainter painter(&canvas);
    painter.drawImage(QPoint(margin, margin), widget);
    return canvas;
}

bool save(const QImage &image, const QString &dir, const QString &name, bool dark)
{
    // For example dir "shots", name "countdown" and dark give "shots/countdown-dark.png";
    // QImage::save does not create folders, which is why main makes the folder first.
    const QString path = dir + "/" + name + (dark ? "-dark" : "-light") + ".png";
    const bool saved = image.save(path);
    // A failed write only warns here; the false result is combined into the exit status.
    if (!saved)
        qWarning("could not write %s", qPrintable(path));
    return saved;
}

// Builds `count` entries that cycle through four names, with the index as id. The flag is false
// when i % 3 == 2, and the time is absent when i % 3 == 1, else now plus 5 + 9·i hours: i = 0
// gives now + 5 h, i = 1 no time, i = 2 a false flag and now + 23 h.
QList<Schedule> schedules(int count, const QDateTime &now)
{
    QList<Schedule> all;
    const QStringList names {"Weekly invoices", "Sync the CRM", "Backup & archive",
                             "Reply to leads"};
    for (int i = 0; i < count; ++i)
        all << Schedule {QString::number(i), names[i % names.size()], i % 3 != 2,
                         i % 3 == 1 ? std::nullopt
                                    : std::optional<QDateTime>(now.addSecs(3600 * (5 + 9 * i)))};
    return all;
}

QList<std::pair<QString, TrayMenu::Contents>> menuPhases(const QDateTime &now)
{
    // Contents for a running supervisor in the given pipeline phase, passing on the starting flag
    // and captured count; all of them share one account and the record keys.
    const auto running = [](const QString &phase, bool starting = false, int captured = 0) {
        TrayMenu::Contents contents;
        contents.status = {true, SupervisorPhase::Running, phase, starting, captured, "extract"};
        contents.accountEmail = "ann@example.com";
        contents.recordKeys = "Ctrl+Alt+Super+R";
        return contents;
    };
    // The setup menu gets only the record keys, with no status, account or schedules.
    TrayMenu::Contents setup;
    setup.recordKeys = "Ctrl+Alt+Super+R";
    TrayMenu::Contents starting = running("idle");
    starting.status.supervisor = SupervisorPhase::Starting;
    TrayMenu::Contents crashed = running("idle");
    crashed.status.supervisor = SupervisorPhase::Crashed;
    TrayMenu::Contents idle = running("idle");
    idle.schedules = schedules(3, now);
    TrayMenu::Contents paused = running("review");
    paused.schedules = schedules(12, now);
    paused.schedulesPaused = true;
    paused.updateChannel = true;
    // Names double as file stems; countdown and recording differ only in the starting flag and the
    // captured count.
    return {{"menu-setup", setup},
            {"menu-starting", starting},
            {"menu-crashed", crashed},
            {"menu-idle", idle},
            {"menu-countdown", running("recording", true)},
            {"menu-recording", running("recording", false, 42)},
            {"menu-processing", running("processing")},
            {"menu-review-schedules", paused}};
}

using Outcome = OnboardingActions::Outcome;

// Onboarding with canned answers: sign-ins end with `signIn` (or never, while the browser is
// waited for) and the permissions are those of a desktop without accessibility and microphone.
struct OnboardingScene
{
    // Only screen and input monitoring start out granted; state() answers NotAsked for every other
    // kind.
    QHash<int, Permission::State> states {
        {Permission::Screen, Permission::State::Granted},
        {Permission::InputMonitoring, Permission::State::Granted}};
    std::optional<Outcome> signIn;
    QObject never;

    OnboardingActions actions()
    {
        OnboardingActions actions;
        actions.providers = []() -> QCoro::Task<QList<OnboardingActions::Provider>> {
            co_return QList<OnboardingActions::Provider> {{"google", "Google"},
                                                          {"github", "GitHub"}};
        };
        // Captures `this`, so the scene must outlive the view that uses these actions. With signIn
        // set, the outcome comes at once; otherwise it waits on `never`, whose name this file
        // never changes, so the sign-in stays pending for the waiting screenshot.
        actions.signIn = [this](QString) -> QCoro::Task<Outcome> {
            if (signIn)
                co_return *signIn;
            co_await qCoro(&never, &QObject::objectNameChanged);
            co_return Outcome {Outcome::Cancelled, {}};
        };
        actions.cancelSignIn = [] {
        };
        actions.ownProviders = [] {
            return QList<OnboardingActions::OwnProvider> {{"anthropic", "Anthropic"},
                                                          {"openai", "OpenAI"}};
        };
        // Every own key is refused with the same message, which the own-key screenshot shows.
        actions.useOwnKey = [](QString, QString) -> QCoro::Task<Outcome> {
            co_return Outcome {Outcome::Failed,
                               QStringLiteral("The key was refused: invalid x-api-key.")};
        };
        // Reads scene.states at call time, so later edits to the map show up after a refresh.
        actions.state = [this](Permission p) {
            return states.value(p.kind(), Permission::State::NotAsked);
        };
        actions.request = [](Permission) {
            return std::optional<QString>();
        };
        actions.hasSettings = [](Permission) {
            return true;
        };
        actions.stateAtLaunch = [](Permission) {
            return Permission::State::NotAsked;
        };
        actions.relaunch = [] {
        };
        actions.finish = [] {
        };
        return actions;
    }
};

// A fixed size keeps the shots comparable; the 150 ms wait lets layout, painting and pending
// events run before grab().
QImage shot(QWidget &widget)
{
    widget.resize(720, 640);
    widget.show();
    QTest::qWait(150);
    return widget.grab().toImage();
}

bool shootOnboarding(const QString &dir, bool dark)
{
    bool ok = true;
    {
        OnboardingScene scene;
        OnboardingView view(scene.actions());
        ok &= save(shot(view), dir, "onboarding-signin", dark);
        // signIn is unset here, so the click leaves the view waiting.
        view.findChild<QPushButton *>("google")->click();
        ok &= save(shot(view), dir, "onboarding-signin-waiting", dark);
    }
    {
        OnboardingScene scene;
        scene.signIn = Outcome {Outcome::Failed, QStringLiteral("This account is blocked.")};
        OnboardingView view(scene.actions());
        // Shown once first so the view is laid out before the click; this image is discarded.
        shot(view);
        view.findChild<QPushButton *>("google")->click();
        ok &= save(shot(view), dir, "onboarding-signin-failed", dark);
        // From the failed sign-in, switches to the own-key form and checks a key, which the canned
        // useOwnKey refuses.
        view.findChild<QPushButton *>("ownKey")->click();
        view.findChild<QLineEdit *>("key")->setText(QStringLiteral("sk-not-a-key"));
        view.findChild<QPushButton *>("check")->click();
        ok &= save(shot(view), dir, "onboarding-own-key", dark);
    }
    {
        OnboardingScene scene;
        const OnboardingActions actions = scene.actions();
        QWidget frame;
        auto *layout = new QVBoxLayout(&frame);
        // The step sits in a frame with 40 px margins so the shot has room around it.
        layout->setContentsMargins(40, 40, 40, 40);
        auto *step = new PermissionsStep(actions);
        layout->addWidget(step);
        ok &= save(shot(frame), dir, "onboarding-permissions", dark);
        // Clicks the accessibility row's button, then grants accessibility and microphone;
        // refresh() re-reads them through actions.state while stateAtLaunch still says NotAsked,
        // giving the restart view.
        step->list()->findChild<QWidget *>("accessibility")->findChild<QPushButton *>()->click();
        scene.states[Permission::Accessibility] = Permission::State::Granted;
        scene.states[Permission::Microphone] = Permission::State::Granted;
        step->list()->refresh();
        ok &= save(shot(frame), dir, "onboarding-permissions-restart", dark);
    }
    return ok;
}

bool shootUpdates(const QString &dir, bool dark)
{
    bool ok = true;
    // Two message boxes, the second created with true; each is shown, grabbed onto a desktop patch
    // and closed in turn.
    const std::pair<const char *, QMessageBox *> boxes[] = {
        {"update-available",
         UpdateMessage::create(QStringLiteral("Velko AI 0.2.0 is available. This computer's "
                                              "package manager installs it, for example with "
                                              "“sudo apt update && sudo apt upgrade”."),
                               false)},
        {"update-failed",
         UpdateMessage::create(QStringLiteral("Velko AI was not updated: the download does not "
                                              "match its signed checksum."),
                               true)},
    };
    for (const auto &[name, box] : boxes) {
        box->show();
        QTest::qWait(150);
        ok &= save(onDesktop(box->grab().toImage(), dark), dir, name, dark);
        box->close();
    }
    return ok;
}

bool shoot(const QString &dir, bool dark)
{
    // Set app-wide before any widget of this pass is created.
    QApplication::setPalette(schemePalette(dark));
    bool ok = true;
    // Today at 10:00, so the schedule times in the menus fall a whole number of hours ahead.
    const QDateTime now(QDate::currentDate(), QTime(10, 0));

    TrayMenu tray;
    for (const auto &[name, contents] : menuPhases(now)) {
        tray.render(contents, now);
        // Popped up so the menu lays out and paints; it is hidden again before the next phase
        // reuses the same TrayMenu.
        tray.menu()->popup(QPoint(200, 100));
        QTest::qWait(100);
        ok &= save(onDesktop(tray.menu()->grab().toImage(), dark), dir, name, dark);
        tray.menu()->hide();
    }

    PipelineClient client;
    HudWindow hud;
    // The HUD reads the client passed to show(); this first state is a recording that is still
    // starting.
    client.apply({{"kind", "state"}, {"phase", "recording"}, {"starting", true}});
    hud.show(&client, [] {});
    QTest::qWait(100);
    ok &= save(onDesktop(hud.panel()->grab().toImage(), dark), dir, "hud-starting", dark);
    // started lies 754 s back in epoch seconds, an elapsed time of 12 min 34 s; the 300 ms wait
    // lets the HUD repaint.
    client.apply({{"kind", "state"},
                  {"phase", "recording"},
                  {"starting", false},
                  {"captured", 128},
                  {"started", QDateTime::currentMSecsSinceEpoch() / 1000.0 - 754}});
    QTest::qWait(300);
    ok &= save(onDesktop(hud.panel()->grab().toImage(), dark), dir, "hud-recording", dark);
    hud.hide();

    CountdownWindow countdown;
    // Grabbed 450 ms after run() starts the countdown.
    countdown.run();
    QTest::qWait(450);
    ok &= save(onDesktop(countdown.panel()->grab().toImage(), dark), dir, "countdown", dark);
    countdown.cancel();

    // Three sizes across and two icons down, in 40 px cells with an 8 px border: 136×96. Each icon
    // is centred in a 32 px square, so a 16 px icon in column 0 lands at x = 8 + 8 = 16.
    QImage icons(3 * 40 + 16, 2 * 40 + 16, QImage::Format_ARGB32);
    icons.fill(dark ? QColor(40, 40, 40) : QColor(238, 238, 238));
    QPainter painter(&icons);
    const QString folder = Paths::bundleResources() + "/icons/";
    int row = 0;
    for (const char *icon : {"record", "record-filled"}) {
        int column = 0;
        for (const int size : {16, 22, 32}) {
            const QPixmap pixmap = QIcon(folder + icon + ".svg").pixmap(size, size);
            painter.drawPixmap(8 + column * 40 + (32 - size) / 2, 8 + row * 40 + (32 - size) / 2,
                               pixmap);
            ++column;
        }
        ++row;
    }
    // Ends the painter before the image is saved.
    painter.end();
    ok &= save(icons, dir, "tray-icons", dark);
    // Onboarding and updates run after the other captures; && stops at the first of them that
    // fails.
    return shootOnboarding(dir, dark) && shootUpdates(dir, dark) && ok;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // Fusion is set app-wide so the shots look the same under any desktop style.
    QApplication::setStyle("Fusion");
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // Defaults to docs/screenshots when no folder is given; mkpath creates it along with any
    // missing parents.
    const QString dir = app.arguments().value(1, "docs/screenshots");
    QDir().mkpath(dir);
    // The dark pass runs only when the light pass has written everything; otherwise the exit
    // status is 1.
    const bool ok = shoot(dir, false) && shoot(dir, true);
    return ok ? 0 : 1;
}
