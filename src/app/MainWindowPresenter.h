#pragma once

#include "ui/MainWindow.h"

#include <QObject>
#include <QPointer>

class AppModel;
class OnboardingPresenter;
class PipelineWebView;
class QWidget;

// Keeps the main window in step with the application: onboarding until it is done, then the
// pipeline's page while the pipeline runs, its starting or failed state otherwise; connects the
// page's channels to the page bridge and the model, and drops and the import message to the
// imports. Main thread only.
class MainWindowPresenter : public QObject
{
    Q_OBJECT

public:
    // Without a tray the window is the only way in, so closing it minimises it.
    MainWindowPresenter(AppModel &model, bool trayAvailable, QObject *parent = nullptr);
    ~MainWindowPresenter() override;

    MainWindow &window() { return *m_window; }
    // Shows the window in front, making it first when needed.
    void open();
    // At launch: shown unless started at login while a tray offers the way in.
    void showAtLaunch();

private:
    void follow();
    void attach(PipelineWebView *view);
    void attachChannel(PipelineWebView *view);

    AppModel &m_model;
    QPointer<MainWindow> m_window;
    OnboardingPresenter *m_onboarding;
    QPointer<QWidget> m_welcome;
    bool m_trayAvailable;
};
