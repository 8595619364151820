#include "app/AppModel.h"
#include "app/CommandLine.h"
#include "app/DesktopEntry.h"
#include "app/MainWindowPresenter.h"
#include "app/PendingToggle.h"
#include "app/RecordingControl.h"
#include "app/SingleInstance.h"
#include "app/TrayPresenter.h"
#include "app/Updater.h"
#include "core/Paths.h"
#include "platform/linux/UnixSignals.h"
#include "ui/CountdownWindow.h"
#include "ui/HudWindow.h"
#include "ui/WebDrawing.h"

#include <QApplication>
#include <QIcon>
#include <QTextStream>

#include <csignal>
#include <memory>

#include <unistd.h>

namespace {

void printPaths(QTextStream &out)
{
    const std::pair<const char *, QString> entries[] = {
        {"dataDir", Paths::dataDir()},           {"logsDir", Paths::logsDir()},
        {"pycacheDir", Paths::pycacheDir()},     {"controlSocket", Paths::controlSocket()},
        {"pythonHome", Paths::pythonHome()},     {"serverRoot", Paths::serverRoot()},
        {"pipelineRoot", Paths::pipelineRoot()}, {"opencodeBin", Paths::opencodeBin()},
    };
    for (const auto &[name, path] : entries)
        out << name << ": " << path << '\n';
}

// Whether the pages, and the views that show them, draw without the GPU.
bool drawsInSoftware()
{
    return !WebDrawing::hasGpu() && qgetenv("QT_QUICK_BACKEND") == "software" &&
        qgetenv("QTWEBENGINE_CHROMIUM_FLAGS").contains("--disable-gpu");
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication::setOrganizationName(QStringLiteral("Velko AI"));
    QCoreApplication::setApplicationName(QStringLiteral("Velko AI"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELKO_VERSION));

    // Read before the application object exists: help, the version and the paths need no
    // display, and a mistyped option opens nothing.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const CommandLine line = CommandLine::parse(arguments);
    QTextStream out(stdout);
    if (const std::optional<QString> &error = line.error()) {
        QTextStream(stderr) << "velko: " << *error << "\n\n" << CommandLine::helpText();
        return CommandLine::usageError;
    }
    switch (line.action()) {
    case CommandLine::Action::Help:
        out << CommandLine::helpText();
        return 0;
    case CommandLine::Action::Version:
        out << CommandLine::versionText();
        return 0;
    case CommandLine::Action::ManualPage:
        out << CommandLine::manualPage();
        return 0;
    case CommandLine::Action::Paths:
        printPaths(out);
        return 0;
    case CommandLine::Action::Run:
        break;
    }

    const bool smoke = line.smoke();
    // The self-test shows no window: it runs where there is no display at all.
    if (smoke && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") &&
        qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    // The page's web engine shares its graphics context with the windows.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // Where the pages draw in software the web engine still makes that context as it starts, and
    // on X11 that loads OpenGL emulated on the processor with its compiler: tens of megabytes and
    // a slower start for a context nothing draws with. The windows are made without OpenGL then.
    WebDrawing::chooseForThisComputer();
    const bool withoutOpenGl =
        drawsInSoftware() && qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION");
    if (withoutOpenGl)
        qputenv("QT_XCB_GL_INTEGRATION", "none");
    // The web engine's sandbox refuses to run as root; a root session runs the page without it.
    if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QApplication app(argc, argv);
    // Read as the application started; programs started from here choose for themselves.
    if (withoutOpenGl)
        qunsetenv("QT_XCB_GL_INTEGRATION");
    // It lives in the tray: closing its last window does not quit it.
    QApplication::setQuitOnLastWindowClosed(false);

    const QStringList args = line.handOff();

    // A second `velko` hands its arguments (files, a sign-in callback) to the running one.
    SingleInstance instance;
    if (!smoke && !instance.claim(args))
        return 0;

    AppModel &model = AppModel::shared();
    model.setLaunchedAtLogin(line.launchedAtLogin());
    if (!smoke && line.toggleRecording()) {
        QTextStream(stderr) << "velko: Velko AI was not running; it starts now, and so does the "
                               "recording once its pipeline is ready.\n";
        new PendingToggle(model);
    }
    QObject::connect(&instance, &SingleInstance::filesOpened, &model,
                     [&model](const QList<QUrl> &files) {
                         QStringList paths;
                         for (const QUrl &file : files)
                             paths << file.toLocalFile();
                         model.importFiles(paths);
                     });
    QObject::connect(&instance, &SingleInstance::toggleRecordingRequested, &model,
                     [&model] { model.recording().toggle(); });
    QObject::connect(&instance, &SingleInstance::activated, &model, [&model] {
        if (model.mainWindowOpener)
            model.mainWindowOpener();
    });

    // The desktop's "quit" and Control-C take the same path as the menu, without a dialog.
    UnixSignals unixSignals({SIGTERM, SIGINT, SIGHUP});
    QObject::connect(&unixSignals, &UnixSignals::received, &model, [&model](int) {
        model.setQuitting();
        model.requestQuit();
    });

    // The tray is the way in where the desktop has one; elsewhere the main window is.
    std::unique_ptr<TrayPresenter> tray;
    std::unique_ptr<MainWindowPresenter> window;
    if (!smoke) {
        QApplication::setWindowIcon(
            QIcon(Paths::bundleResources() + QStringLiteral("/icons/velko-ai.svg")));
        model.recording().setHud(std::make_unique<HudWindow>());
        model.recording().setCountdown(std::make_unique<CountdownWindow>());
        tray = std::make_unique<TrayPresenter>(model);
        tray->show();
        window = std::make_unique<MainWindowPresenter>(model, TrayPresenter::available());
    }
    // Without an update channel (or under the self-test) the menu offers no check.
    Updater updater(model, Updater::Channel::ofThisBuild(), QCoreApplication::arguments().mid(1));
    if (tray && !updater.unavailableReason())
        tray->setUpdateCheck([&updater] { updater.checkForUpdates(); });
    model.launch();
    if (window)
        window->showAtLaunch();
    if (!smoke) {
        // The browser's sign-in comes back through the desktop's handler of vuvuvuv: links.
        DesktopEntry::install();
        instance.dispatch(args);
    }
    const int status = QApplication::exec();
    model.shutDown();
    return status;
}
