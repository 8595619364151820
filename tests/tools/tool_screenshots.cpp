// Renders the tool panel beside the pipeline's page in the main window, stage by stage, light
// and dark: the reference pipeline runs, and a tool's sign-in site (fixtures/tool_site.py) gives
// the panel a real page to show.
//
//   scripts/headless build/bin/velko_tool_screenshots OUTPUT_DIR
#include "app/AppModel.h"
#include "app/MainWindowPresenter.h"
#include "core/Settings.h"
#include "core/ToolSignIn.h"
#include "support/DarkPalette.h"
#include "support/Sandbox.h"
#include "support/TestPaths.h"
#include "tools/ToolSite.h"
#include "ui/MainWindow.h"
#include "ui/PipelineWebView.h"
#include "ui/ToolPanel.h"

#include <QApplication>
#include <QCoro/QCoroTask>
#include <QDesktopServices>
#include <QDir>
#include <QScreen>
#include <QSettings>
#include <QStyle>
#include <QTest>
#include <QWebEngineView>

#include <cstdio>

namespace {

// A browser that opens nothing: the panel waits for the sign-in to come back.
class IdleBrowser : public QObject
{
    Q_OBJECT

public Q_SLOTS:
    // Found by name: main registers this object and the slot name "openUrl" with
    // QDesktopServices::setUrlHandler, so the slot must keep its (const QUrl &) signature for that
    // lookup to succeed.
    void openUrl(const QUrl &) { }
};

// Waits 700 ms for the window to settle, then grabs the window's rectangle from its screen and
// saves it as NAME.png in the folder. It prints "saved" or "FAILED" for every file, so one run's
// output lists each shot.
void shoot(MainWindow &window, const QString &folder, const QString &name)
{
    QTest::qWait(700);
    // From the screen itself: web pages draw through the graphics stack.
    const QRect area = window.geometry();
    const QPixmap shot =
        window.screen()->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    const QString path = QDir(folder).filePath(name + QStringLiteral(".png"));
    std::printf("%s: %s\n", qPrintable(path), shot.save(path) ? "saved" : "FAILED");
}

// Starts the panel's open() as a coroutine and returns at its first suspension without waiting for
// the answer. The arguments are taken by value so that the coroutine frame keeps its own copies
// after this call returns.
void open(const QUrl &url, const QString &vendor, const QStringList &covers = {})
{
    [](QUrl address, QString name, QStringList services) -> QCoro::Task<> {
        co_await ToolPanel::shared().open(address, name, {}, services);
    }(url, vendor, covers);
}

// True once the panel's view shows `path` and has stopped loading, false after 15 s. main ignores
// the result and takes the shot either way.
bool waitForTool(const QString &path)
{
    QWebEngineView *web = ToolPanel::shared().web();
    return QTest::qWaitFor([&] { return web->url().path() == path && !web->page()->isLoading(); },
                           15000);
}

} // namespace

int main(int argc, char *argv[])
{
    // Set before the QApplication exists, because the web engine reads its Chromium flags when it
    // starts. The tool site serves https with a certificate of its own.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--ignore-certificate-errors");
    // Qt WebEngine needs shared OpenGL contexts, and this attribute only takes effect when it is
    // set before the application object is created.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Velko AI"));
    QCoreApplication::setApplicationName(QStringLiteral("Velko AI"));
    // The only argument is the output folder; it is created with any missing parents.
    if (argc < 2) {
        std::fprintf(stderr, "usage: velko_tool_screenshots OUTPUT_DIR\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(folder);

    // Declared before the model and the presenter, so the sandbox's environment outlives them. The
    // resources/app folder becomes the pipeline core.
    const Sandbox sandbox(TestPaths::source(QStringLiteral("resources/app")));
    // Clears the settings of earlier runs, then marks onboarding as finished, so that every run
    // starts from the same settings.
    QSettings().clear();
    QSettings().setValue(Settings::onboarded, true);

    ToolSite site;
    if (!site.isRunning()) {
        std::fprintf(stderr, "the tool site did not start\n");
        return 1;
    }
    IdleBrowser browser;
    // Every https address the panel hands to the system browser goes to the IdleBrowser instead.
    // It is unset again before main returns.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "openUrl");

    AppModel model;
    MainWindowPresenter presenter(model, true);
    MainWindow &window = presenter.window();
    // A fixed size at the screen's corner, so that the grab of window.geometry() covers the same
    // 1280x800 area in every shot.
    window.resize(1280, 800);
    window.move(0, 0);
    model.launch();
    presenter.open();
    // Waits up to 40 s for the main window's web view to exist, finish loading and carry an
    // address, then 1.5 s more for the page to draw.
    if (!QTest::qWaitFor(
            [&] {
                return window.webView() && !window.webView()->isLoading() &&
                    !window.webView()->url().isEmpty();
            },
            40000)) {
        std::fprintf(stderr, "the page did not load\n");
        return 1;
    }
    QTest::qWait(1500);

    ToolPanel &panel = ToolPanel::shared();
    const QUrl signIn = site.url(QStringLiteral("/signin"));
    const QUrl google(
        QStringLiteral("https://accounts.google.com/o/oauth2/v2/auth?client_id=acme"));
    // Every stage is shot twice, light then dark. The dark palette, once set, stays set for the
    // rest of the loop, and each file name ends in "-light" or "-dark".
    for (const bool dark : {false, true}) {
        if (dark)
            QApplication::setPalette(darkPalette());
        const QString scheme = dark ? QStringLiteral("-dark") : QStringLiteral("-light");

        open(signIn, QStringLiteral("Acme Tasks"));
        (void)waitForTool(QStringLiteral("/signin"));
        shoot(window, folder, QStringLiteral("tool-page") + scheme);

        // No load is awaited here; the shot follows shoot()'s own 700 ms wait.
        open(google, QStringLiteral("Google"), {"Gmail", "Calendar", "Drive"});
        shoot(window, folder, QStringLiteral("tool-google") + scheme);

        // The tool site's /to-google page sends the panel on to Google, so this waits up to 10 s
        // for the Google stage before the shot.
        open(site.url(QStringLiteral("/to-google")), QStringLiteral("Acme Tasks"));
        (void)QTest::qWaitFor([&] { return panel.stage().kind == ToolPanel::Stage::Google; },
                              10000);
        shoot(window, folder, QStringLiteral("tool-google-via") + scheme);

        open(signIn, QStringLiteral("Acme Tasks"));
        // Hands the page to the system browser, which here is the IdleBrowser, so the panel shows
        // its waiting state.
        panel.useSystemWindow();
        shoot(window, folder, QStringLiteral("tool-away") + scheme);

        open(signIn, QStringLiteral("Acme"), {"Tasks", "Projects"});
        panel.useSystemWindow();
        // Delivers the callback link as it would come back from the browser: ok=1 with a vendor
        // ends the sign-in, and 400 ms lets the panel redraw.
        WebAuthSession::deliver(QUrl(QStringLiteral("vuvuvuv://oauth?ok=1&vendor=Acme")));
        QTest::qWait(400);
        shoot(window, folder, QStringLiteral("tool-done") + scheme);

        open(signIn, QStringLiteral("Acme Tasks"));
        panel.useSystemWindow();
        // A refused sign-in: ok=0 and a percent-encoded message, which the panel shows as the
        // reason.
        WebAuthSession::deliver(QUrl(QStringLiteral(
            "vuvuvuv://oauth?ok=0&message=Acme%20Tasks%20refused%20the%20sign-in%3A%20"
            "the%20app%20is%20not%20allowed%20for%20this%20workspace.")));
        shoot(window, folder, QStringLiteral("tool-failed") + scheme);

        const QMap<QString, QString> params {{QStringLiteral("panel"), QStringLiteral("settings")}};
        // The panel's own pipeline page, opened with panel=settings as its query parameter. The
        // shot waits for the page's view to exist and finish loading, then 1.2 s more.
        [](ToolPanel &to, QMap<QString, QString> with) -> QCoro::Task<> {
            co_await to.show(with, QStringLiteral("Settings"), {});
        }(panel, params);
        (void)QTest::qWaitFor([&] { return panel.own() && !panel.own()->isLoading(); }, 15000);
        QTest::qWait(1200);
        shoot(window, folder, QStringLiteral("tool-own") + scheme);
        // Closed with false before the next scheme starts.
        panel.close(false);
    }
    // Teardown in reverse: the https handler is removed, the shared panel is released, then the
    // model shuts the pipeline down.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    panel.release();
    model.shutDown();
    return 0;
}

#include "tool_screenshots.moc"
