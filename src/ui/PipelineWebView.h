#pragma once

#include <QNetworkCookie>
#include <QString>
#include <QWebEngineView>

class PageChannel;
class PageRest;
class PageView;
class PipelinePage;
class QWebChannel;
class QWebEngineProfile;

// The pipeline's own web page. Its profile keeps nothing on disk; the shared token reaches the
// page only as the cookie "velko_token", stored before the first request. The page talks to this
// program through window.webkit.messageHandlers.velko and .velkoCall, offered to the main frame
// only and answered by the view's PageChannel. While the view is hidden its renderer is let go
// (PageRest), and the page loads again when it is shown.
class PipelineWebView : public QWebEngineView
{
    Q_OBJECT

public:
    explicit PipelineWebView(QWidget *parent = nullptr);
    ~PipelineWebView() override;

    // Shows the page of the pipeline listening on `port`. The page is loaded again only when the
    // port differs from the one it shows; a new token alone leaves it alone.
    void showPipeline(int port, const QString &token);

    PageChannel &channel() { return *m_native; }
    PipelinePage &pipelinePage() { return *m_page; }
    // The view as the application model drives it; gone with the view.
    PageView *pageView() const { return m_pageView; }
    // Loading, or let go while hidden and not yet loaded again: what the page shows is not there.
    bool isLoading() const;

    // The cookie that carries `token` to the pipeline.
    static QNetworkCookie tokenCookie(const QString &token);

protected:
    void changeEvent(QEvent *event) override;

private:
    void applyScheme();

    QWebEngineProfile *m_profile;
    PipelinePage *m_page;
    QWebChannel *m_webChannel;
    PageChannel *m_native;
    PageView *m_pageView;
    PageRest *m_rest;
    bool m_loading = false;
};
