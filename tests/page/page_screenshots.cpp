// Renders the pipeline's page in the main window, section by section, light and dark: the
// reference pipeline runs, a short task is really recorded so that the recordings and the
// review have something to show, and each state is grabbed from the display.
//
//   scripts/headless build/bin/velko_page_screenshots OUTPUT_DIR

#include "app/AppModel.h"
#include "app/MainWindowPresenter.h"
#include "core/Settings.h"
#include "core/Supervisor.h"
#include "support/DarkPalette.h"
#include "support/PageScript.h"
#include "support/Sandbox.h"
#include "support/TestPaths.h"
#include "ui/MainWindow.h"
#include "ui/PipelineWebView.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPalette>
#include <QProcess>
#include <QScreen>
#include <QSettings>
#include <QStyle>
#include <QTest>

#include <cstdio>

namespace {

class Shooter
{
public:
    // The shooter keeps a reference to the window, so the window must outlive it; main builds one
    // shooter per window and uses it only while that window is shown and left at 0,0.
    Shooter(MainWindow &window, QString folder)
        : m_window(window)
        , m_folder(std::move(folder))
    { }

    // Used only for the presenter's window, once main has waited for its web view to exist; the
    // windows that shootStates builds never reach this call.
    QWebEnginePage *page() { return m_window.webView()->page(); }

    // Sections change through the page's own hash, set from a script inside it; there is no signal
    // that the section has drawn, so a fixed 1.5 s wait stands in for it.
    void go(const QString &hash)
    {
        runPageScript(page(), QStringLiteral("location.hash = '%1'").arg(hash));
        QTest::qWait(1500);
    }

    void shoot(const QString &name)
    {
        // Each grab first waits another 400 ms, on top of any wait the caller has already done, so
        // late animations can settle.
        QTest::qWait(400);
        // From the screen itself: the page draws through the graphics stack, which a grab of
        // the window alone does not see.
        const QRect area = m_window.geometry();
        // Window id 0 grabs from the whole screen, cut to the window's geometry. Anything lying
        // over the window at that moment is captured too, which is why every window here sits at
        // 0,0 with a known size.
        const QPixmap shot =
            m_window.screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
        // The file is named after the state plus ".png", so a later shot with the same name
        // overwrites an earlier one.
        const QString path = QDir(m_folder).filePath(name + QStringLiteral(".png"));
        // A failed save is only reported on stdout as FAILED; it does not change main's exit
        // status.
        std::printf("%s: %s\n", qPrintable(path), shot.save(path) ? "saved" : "FAILED");
    }

private:
    MainWindow &m_window;
    QString m_folder;
};

} // namespace

int main(int argc, char *argv[])
{
    // This attribute only takes effect when it is set before the QApplication is built; the web
    // engine needs shared OpenGL contexts.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    // The organisation and application names decide where QSettings() reads and writes, so they
    // are set before the settings are cleared below.
    QCoreApplication::setOrganizationName(QStringLiteral("Velko AI"));
    QCoreApplication::setApplicationName(QStringLiteral("Velko AI"));
    // The About section shows the version as the application states it.
    QCoreApplication::setApplicationVersion(QStringLiteral(VELKO_VERSION));
    // With no output folder the program prints usage and exits with status 2, which keeps it apart
    // from the 1 used when the page fails to load.
    if (argc < 2) {
        std::fprintf(stderr, "usage: velko_page_screenshots OUTPUT_DIR\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    // mkpath also succeeds when the folder already exists. Its result is not checked, so a folder
    // that cannot be written only shows up later as FAILED saves.
    QDir().mkpath(folder);

    // The sandbox lives until main returns, so the model, the pipeline and both windows all run
    // inside it.
    const Sandbox sandbox(TestPaths::source(QStringLiteral("resources/app")));
    // Settings start empty except for onboarded set to true. The launch test in tst_mainwindow
    // sets it to false and gets the onboarding page instead.
    QSettings().clear();
    QSettings().setValue(Settings::onboarded, true);

    // The window's own states, before any page.
    const auto shootStates = [&folder](const QString &scheme) {
        // A fresh MainWindow for each scheme, with no model or presenter behind it. It is sized
        // 1280×800 and placed at 0,0 so that the screen grab frames it, and it is destroyed when
        // the lambda returns.
        MainWindow states;
        states.resize(1280, 800);
        states.move(0, 0);
        states.show();
        (void)QTest::qWaitForWindowExposed(&states);
        Shooter shooter(states, folder);
        states.showStarting();
        shooter.shoot(QStringLiteral("window-starting") + scheme);
        // The crash reason and the import message are both set before the second shot, so one
        // image shows the two together.
        states.showCrashed(
            QStringLiteral("the pipeline exited with status 1 three times within two minutes:\n"
                           "ModuleNotFoundError: No module named 'velko_pipeline'"));
        states.setImportMessage(QStringLiteral("Imported “Monthly invoices”."));
        shooter.shoot(QStringLiteral("window-crashed") + scheme);
    };
    shootStates(QStringLiteral("-light"));
    // The dark pass runs the same lambda under the dark palette. The style's standard palette is
    // then put back, so the pipeline page below starts out light.
    QApplication::setPalette(darkPalette());
    shootStates(QStringLiteral("-dark"));
    QApplication::setPalette(QApplication::style()->standardPalette());

    AppModel model;
    // The second argument is the one tst_mainwindow passes as its tray column; here it is true.
    MainWindowPresenter presenter(model, true);
    MainWindow &window = presenter.window();
    window.resize(1280, 800);
    window.move(0, 0);
    // The model is launched and the window opened first. The page counts as ready once the web
    // view exists, has stopped loading and has a non-empty URL, polled for up to 40 s.
    model.launch();
    presenter.open();
    if (!QTest::qWaitFor(
            [&] {
                return window.webView() && !window.webView()->isLoading() &&
                    !window.webView()->url().isEmpty();
            },
            40000)) {
        // Exit status 1 means the page never loaded; no page shots have been taken at this point.
        std::fprintf(stderr, "the page did not load\n");
        return 1;
    }
    Shooter shooter(window, folder);
    QTest::qWait(1500);

    // A short task, recorded for real: the page's own Record and Stop.
    runPageScript(shooter.page(),
                  QStringLiteral("document.querySelector('#record')"
                                 "?.click()"));
    // The first click on the page's #record button starts the recording. The optional chaining
    // turns the script into a no-op if the button is absent. After 2.5 s the home section is
    // grabbed while the recording runs.
    QTest::qWait(2500);
    shooter.shoot(QStringLiteral("page-home-recording"));
    // The task: a subject typed into a small form beside the window, then Save.
    QProcess form;
    // The fixture form runs under /usr/bin/python3, and it gets 3 s for its window to appear
    // before any input is sent to it.
    form.start(QStringLiteral("/usr/bin/python3"),
               {TestPaths::source(QStringLiteral("tests/page/fixtures/task_app.py"))});
    QTest::qWait(3000);
    // Each xdotool command runs to completion through QProcess::execute and is followed by 900 ms
    // for its effect to land; the exit status is ignored.
    const auto xdotool = [](const QStringList &arguments) {
        QProcess::execute(QStringLiteral("xdotool"), arguments);
        QTest::qWait(900);
    };
    // The form's window is found by its title and activated, so that the typing below goes to it.
    xdotool({QStringLiteral("search"), QStringLiteral("--name"), QStringLiteral("Invoices"),
             QStringLiteral("windowactivate")});
    // These are absolute screen coordinates, to the right of the 1280-pixel-wide main window at
    // 0,0, so the clicks land beside it where the form is expected to be.
    xdotool({QStringLiteral("mousemove"), QStringLiteral("1500"), QStringLiteral("160"),
             QStringLiteral("click"), QStringLiteral("1")});
    // Keys are typed 60 ms apart; the Tab between the two texts moves focus to the form's second
    // field.
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("60"),
             QStringLiteral("March invoices")});
    xdotool({QStringLiteral("key"), QStringLiteral("Tab")});
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("60"),
             QStringLiteral("Paid by card")});
    // This second click, lower down the screen, is the Save named in the comment above.
    xdotool({QStringLiteral("mousemove"), QStringLiteral("1600"), QStringLiteral("250"),
             QStringLiteral("click"), QStringLiteral("1")});
    QTest::qWait(1500);
    // The form is killed and reaped before open() brings the main window back in front of it.
    form.kill();
    form.waitForFinished();
    // With the main window raised again, the second #record click below stops the recording.
    presenter.open();
    runPageScript(shooter.page(),
                  QStringLiteral("document.querySelector('#record')"
                                 "?.click()"));
    (void)QTest::qWaitFor(
        [&] {
            // The wait is for up to 60 s, until the client has moved on to review or straight back
            // to idle. Its result is discarded, so the shots below are taken either way.
            return model.client().phase() == QLatin1String("review") ||
                model.client().phase() == QLatin1String("idle");
        },
        60000);
    QTest::qWait(1500);

    // Both schemes visit the same sections in the same order. The dark palette is set only on the
    // second pass and is never reset, because the program ends right after it.
    for (const bool dark : {false, true}) {
        if (dark)
            QApplication::setPalette(darkPalette());
        const QString scheme = dark ? QStringLiteral("-dark") : QStringLiteral("-light");
        shooter.go(QStringLiteral("#home"));
        shooter.shoot(QStringLiteral("page-home") + scheme);
        shooter.go(QStringLiteral("#recordings"));
        shooter.shoot(QStringLiteral("page-recordings") + scheme);
        shooter.go(QStringLiteral("#review"));
        shooter.shoot(QStringLiteral("page-review") + scheme);
        // Settings subsections live under #settings/<part>. Each file name joins the part and the
        // scheme, for example page-settings-about-dark.
        for (const char *part : {"general", "provider", "account", "permissions", "about"}) {
            shooter.go(QStringLiteral("#settings/") + QLatin1String(part));
            shooter.shoot(QStringLiteral("page-settings-") + QLatin1String(part) + scheme);
        }
    }
    // The model is shut down before returning, and main returns 0 whatever the individual saves
    // reported.
    model.shutDown();
    return 0;
}
