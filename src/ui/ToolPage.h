#pragma once

#include <QWebEnginePage>

class ToolPanel;

// The page object of the tools' web view: it applies the panel's navigation policy, hands the
// sign-in's "vuvuvuv:" link and any step to Google back to the panel, and never opens a window of
// its own — a page that asks for one gets its address loaded in place instead.
class ToolPage : public QWebEnginePage
{
    Q_OBJECT

public:
    ToolPage(QWebEngineProfile *profile, ToolPanel *panel, QObject *parent = nullptr);

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage *createWindow(WebWindowType type) override;

private:
    ToolPanel *m_panel;
};
