#pragma once

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <optional>

class PipelineWebView;
class QLabel;
class QPushButton;
class QStackedWidget;
class ToolPanelSplit;

// The window "Velko AI": onboarding, the pipeline's page (with the tool panel beside it), or the
// pipeline's starting and failed states, with the result of the last import along its bottom edge.
// Closing it hides it; the application stays in the tray (or, without a tray, it is minimised
// instead).
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);

    void showStarting();
    void showCrashed(const QString &reason);
    // Shows the page of the pipeline on `port`; the page is kept across calls.
    void showPage(int port, const QString &token);
    // Shows `view` (onboarding) until one of the other states is shown; the window owns it.
    void showOnboarding(QWidget *view);

    // The page's view, once the page was shown.
    PipelineWebView *webView() const { return m_web; }

    void setImportMessage(const std::optional<QString> &message);
    // Without a tray the window is the only way in: closing it minimises it.
    void setCloseMinimises(bool minimises) { m_closeMinimises = minimises; }

    static constexpr QSize defaultSize {1280, 860};

Q_SIGNALS:
    void tryAgainClicked();
    void showLogClicked();
    void filesDropped(const QList<QUrl> &files);
    void importMessageDismissed();
    // A page view was made; it lives as long as the window.
    void webViewCreated(PipelineWebView *view);

protected:
    void changeEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *makeStarting();
    QWidget *makeCrashed();
    void paintHeading();

    QStackedWidget *m_stack;
    QWidget *m_starting = nullptr;
    QWidget *m_crashed = nullptr;
    QLabel *m_reason = nullptr;
    PipelineWebView *m_web = nullptr;
    ToolPanelSplit *m_split = nullptr;
    QPointer<QWidget> m_onboarding;
    QLabel *m_importBar;
    bool m_closeMinimises = false;
};
