/*
 * Builds the main window and keeps what it shows in step with onboarding and the supervisor's
 * phase. It routes the window's signals to the supervisor, the model and the model's imports.
 * follow() is the one place that picks the view; it runs at construction and whenever the phase or
 * the onboarded state changes. Each web view made by the window or the shared tool panel gets its
 * page channel wired to the model and PageBridge. The main page also becomes the model's page
 * view, so queued pages reach it.
 */
#include "app/MainWindowPresenter.h"

#include "app/AppModel.h"
#include "app/ImportFlow.h"
#include "app/OnboardingPresenter.h"
#include "app/PageBridge.h"
#include "capture/Dictation.h"
#include "core/Paths.h"
#include "core/Supervisor.h"
#include "ui/MainWindow.h"
#include "ui/OnboardingView.h"
#include "ui/PageChannel.h"
#include "ui/PipelineWebView.h"
#include "ui/ToolPanel.h"
#include "ui/WebDrawing.h"

#include <QDesktopServices>
#include <QDir>
#include <QUrl>

MainWindowPresenter::MainWindowPresenter(AppModel &model, bool trayAvailable, QObject *parent)
    : QObject(parent)
    , m_model(model)
    , m_window(new MainWindow)
    , m_onboarding(new OnboardingPresenter(model, this))
    , m_trayAvailable(trayAvailable)
{
    // Before any page is made: the web engine reads how it draws once, when it starts.
    WebDrawing::chooseForThisComputer();
    // Without a tray, closing would leave no way back, so closing minimises the window instead.
    m_window->setCloseMinimises(!trayAvailable);
    model.mainWindowOpener = [this] {
        open();
    };

    Supervisor &supervisor = model.supervisor();
    connect(&supervisor, &Supervisor::phaseChanged, this, &MainWindowPresenter::follow);
    connect(&model, &AppModel::onboardedChanged, this, &MainWindowPresenter::follow);
    connect(&model, &AppModel::frontRequested, this, [this] {
        if (m_window->isVisible())
            m_window->raise();
    });

    // Restarts are cleared first, then the pipeline is stopped before it is started again,
    // whatever state it was in.
    connect(m_window, &MainWindow::tryAgainClicked, this, [&supervisor] {
        supervisor.clearRestarts();
        supervisor.stop();
        supervisor.start();
    });
    connect(m_window, &MainWindow::showLogClicked, this, [] {
        QDesktopServices::openUrl(
            QUrl::fromLocalFile(QDir(Paths::logsDir()).filePath(QStringLiteral("server.log"))));
    });
    // Each file is its own import, so one that fails does not hold up the others.
    connect(m_window, &MainWindow::filesDropped, this, [&model](const QList<QUrl> &files) {
        for (const QUrl &file : files)
            model.importFiles({file.toLocalFile()});
    });
    ImportFlow &imports = model.imports();
    connect(&imports, &ImportFlow::messageChanged, this,
            [this, &imports] { m_window->setImportMessage(imports.message()); });
    connect(m_window, &MainWindow::importMessageDismissed, &imports, &ImportFlow::clearMessage);
    connect(m_window, &MainWindow::webViewCreated, this, &MainWindowPresenter::attach);
    // The pipeline's pages in the tool panel ask the page bridge as the main page does.
    ToolPanel &panel = ToolPanel::shared();
    panel.setSupervisor(&supervisor);
    connect(&panel, &ToolPanel::ownViewCreated, this, &MainWindowPresenter::attachChannel);
    // The panel is shared and may already own a view made before this presenter existed; that view
    // is wired now, and later ones through the signal.
    if (panel.own())
        attachChannel(panel.own());

    // The QPointer drops the text once the model is gone, and the text is also dropped while no
    // page view is set.
    Dictation::shared().setDelivery([model = QPointer<AppModel>(&model)](const QString &text) {
        if (model && model->pages().view())
            model->pages().view()->evaluate(Dictation::eventScript(text));
    });
    follow();
}

// The window has no Qt parent, so this presenter deletes it; the QPointer is null if the window
// was already destroyed.
MainWindowPresenter::~MainWindowPresenter()
{
    delete m_window;
}

void MainWindowPresenter::open()
{
    // showNormal restores a minimised window; show alone would leave it minimised.
    if (m_window->isMinimized())
        m_window->showNormal();
    else
        m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void MainWindowPresenter::showAtLaunch()
{
    // Started at login with a tray, the window stays hidden. Started at login without a tray, it
    // appears minimised. Otherwise it opens normally.
    if (m_model.launchedAtLogin() && m_trayAvailable)
        return;
    if (m_model.launchedAtLogin())
        m_window->showMinimized();
    else
        open();
}

void MainWindowPresenter::follow()
{
    if (!m_model.onboarded()) {
        // The welcome view is made once and shown again on each follow() while onboarding lasts.
        if (!m_welcome)
            m_welcome = m_onboarding->createView();
        m_window->showOnboarding(m_welcome);
        return;
    }
    // A later sign-out starts onboarding afresh, at its first step.
    if (m_welcome) {
        m_welcome->deleteLater();
        m_welcome.clear();
    }
    const SupervisorPhase phase = m_model.supervisor().phase();
    switch (phase.kind) {
    case SupervisorPhase::Running:
        m_window->showPage(phase.port, m_model.supervisor().token());
        break;
    case SupervisorPhase::Crashed:
        m_window->showCrashed(phase.reason);
        break;
    case SupervisorPhase::Stopped:
    // Stopped and Starting both show the starting state.
    case SupervisorPhase::Starting:
        m_window->showStarting();
        break;
    }
}

void MainWindowPresenter::attach(PipelineWebView *view)
{
    m_model.pages().setView(view->pageView());
    // A page asked for while the page loaded is handed over once it has.
    connect(view, &QWebEngineView::loadFinished, this, [this, view] {
        if (m_model.pages().view() == view->pageView())
            m_model.pages().flush();
    });
    attachChannel(view);
}

void MainWindowPresenter::attachChannel(PipelineWebView *view)
{
    // The action handler checks a QPointer to the model. The request handler passes the model
    // straight to PageBridge and returns its task.
    view->channel().setHandlers(
        [model = QPointer<AppModel>(&m_model)](const QString &action) {
            if (model)
                model->webAction(action);
        },
        [this](QString action, QJsonObject body) {
            return PageBridge::handle(m_model, std::move(action), std::move(body));
        });
}
