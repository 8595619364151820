#include "ui/ToolPage.h"

#include "ui/ToolPanel.h"

#include <QPointer>
#include <QTimer>

namespace {

// Stands in for the window a page asked for: the web engine tells its address only with the
// first navigation, which this page refuses and hands on before it goes.
class WindowCatcher : public QWebEnginePage
{
public:
    WindowCatcher(QWebEngineProfile *profile, std::function<void(const QUrl &)> take,
                  QObject *parent)
        : QWebEnginePage(profile, parent)
        , m_take(std::move(take))
    { }

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType, bool) override
    {
        if (m_take)
            std::exchange(m_take, {})(url);
        deleteLater();
        return false;
    }

private:
    std::function<void(const QUrl &)> m_take;
};

} // namespace

ToolPage::ToolPage(QWebEngineProfile *profile, ToolPanel *panel, QObject *parent)
    : QWebEnginePage(profile, parent)
    , m_panel(panel)
{ }

bool ToolPage::acceptNavigationRequest(const QUrl &url, NavigationType, bool isMainFrame)
{
    QPointer<ToolPanel> panel(m_panel);
    // The panel's reactions load other pages, which must wait until the engine has its answer.
    switch (ToolPanel::decide(url, isMainFrame)) {
    case ToolPanel::Decision::Allow:
        return true;
    case ToolPanel::Decision::Cancel:
        return false;
    case ToolPanel::Decision::Finish:
        QTimer::singleShot(0, m_panel, [panel, url] {
            if (panel)
                panel->finish(url);
        });
        return false;
    case ToolPanel::Decision::AskPipeline:
        QTimer::singleShot(0, m_panel, [panel, url] {
            if (panel)
                panel->askPipeline(url);
        });
        return false;
    case ToolPanel::Decision::ToGoogle:
        QTimer::singleShot(0, m_panel, [panel] {
            if (panel)
                panel->toGoogle();
        });
        return false;
    }
    return false;
}

QWebEnginePage *ToolPage::createWindow(WebWindowType)
{
    QPointer<ToolPanel> panel(m_panel);
    return new WindowCatcher(
        profile(),
        [panel](const QUrl &url) {
            if (panel)
                QTimer::singleShot(0, panel.data(), [panel, url] { panel->newWindow(url); });
        },
        this);
}
