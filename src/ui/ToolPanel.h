#pragma once

#include <QCoro/QCoroTask>
#include <QImage>
#include <QMap>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <optional>

template<typename T>
class PendingResult;
class PipelineWebView;
class QWebEngineProfile;
class QWebEngineView;
class Supervisor;

// The panel beside the pipeline's page through which outside tools are signed in: it shows a
// tool's sign-in page in a web view of its own, follows the user through it and answers the
// caller once the tool's sign-in comes back to the pipeline as a "vuvuvuv:" link. Google's
// sign-in refuses embedded pages, so it (and any sign-in the user prefers to do there) moves to
// the user's browser. The panel also shows the pipeline's own pages on request. Every new
// request supersedes the one before, whose caller gets its "nothing" answer at once.
//
// The tools' web view keeps its cookies on disk in a profile of its own, so a tool stays signed
// in across launches and never shares anything with the pipeline's page. Main thread only.
class ToolPanel : public QObject
{
    Q_OBJECT

public:
    struct Stage
    {
        enum Kind {
            Page, // the tool's page
            Google, // Google signs in in the browser
            Away, // the sign-in continues in the browser
            Done, // connected; the panel closes by itself
            Own, // a pipeline page
            Failed // the sign-in failed, for `reason`
        };
        Kind kind = Page;
        QString reason;

        static Stage failed(const QString &why) { return {Failed, why}; }
        bool operator==(const Stage &) const = default;
    };

    // What the tools' web view does with a navigation. The pipeline's callback is asked by the
    // panel itself: the web engine would hand the "vuvuvuv:" link it answers with to the desktop
    // instead of to the page.
    enum class Decision { Allow, Cancel, Finish, ToGoogle, AskPipeline };

    // Google's account sign-in host.
    static constexpr const char *googleHost = "accounts.google.com";
    // The tools' profile: one fixed name, so its cookies are found again at the next launch.
    static constexpr const char *profileName = "tools";
    static constexpr const char *callbackScheme = "vuvuvuv";
    static constexpr int closeDelayMs = 1600;

    explicit ToolPanel(QObject *parent = nullptr);
    ~ToolPanel() override;

    static ToolPanel &shared();

    // The supervisor whose pipeline receives the tools' sign-ins and serves its own pages.
    void setSupervisor(const Supervisor *supervisor) { m_supervisor = supervisor; }

    bool isOpen() const { return m_isOpen; }
    const Stage &stage() const { return m_stage; }
    const QString &vendor() const { return m_vendor; }
    const QImage &icon() const { return m_icon; }
    const QStringList &covers() const { return m_covers; }
    const QUrl &address() const { return m_address; }
    bool secure() const { return m_secure; }
    bool viaGoogle() const { return m_viaGoogle; }
    const QString &heading() const { return m_heading; }
    const QUrl &original() const { return m_original; }

    // Starts a tool's sign-in at `url`; answers with the "vuvuvuv:" link that ended it, or
    // nothing when the panel was closed or another request took over.
    QCoro::Task<std::optional<QUrl>> open(QUrl url, QString vendor, QImage icon,
                                          QStringList covers);
    // Shows the pipeline's page for `params`; answers with the `done` of the close() that ends
    // it, false when another request takes over, and false at once without a running pipeline.
    QCoro::Task<bool> show(QMap<QString, QString> params, QString title, QImage icon);
    void close(bool done);
    // Moves the current sign-in to the user's browser.
    void useSystemWindow();

    // An icon from a "data:image/…;base64,…" text; a null image for anything else.
    static QImage imageFromDataUrl(const QString &text);
    // Whether `url` is the running pipeline's sign-in callback.
    static bool isCallback(const QUrl &url);
    static Decision decide(const QUrl &url, bool mainFrame);

    // The tools' web view, made on first use; the pipeline page's view once show() made it.
    QWebEngineView *web();
    QWebEngineView *webIfMade() const;
    PipelineWebView *own() const;
    QWebEngineProfile *profile();
    // Deletes the web views and the tools' profile, which writes its cookies to disk; at quit.
    void release();

Q_SIGNALS:
    // Any of the fields above changed.
    void changed();
    // show() made the pipeline page's view; it needs the page's channels wired.
    void ownViewCreated(PipelineWebView *view);

private:
    friend class ToolPage;

    void resume(const std::optional<QUrl> &url, bool done);
    void setStage(const Stage &stage);
    void finish(const QUrl &url);
    void toGoogle();
    void askPipeline(const QUrl &callback);
    void newWindow(const QUrl &url);
    void failed(const QString &description);
    void blankWeb();
    void blankOwn();
    void checkSecure();
    QCoro::Task<> awaitSystemWindow(QUrl url, int serial);

    const Supervisor *m_supervisor = nullptr;
    bool m_isOpen = false;
    Stage m_stage;
    QString m_vendor;
    QImage m_icon;
    QStringList m_covers;
    QUrl m_address;
    bool m_secure = true;
    bool m_viaGoogle = false;
    QString m_heading;
    QUrl m_original;
    PendingResult<std::optional<QUrl>> *m_waiter = nullptr;
    PendingResult<bool> *m_ownWaiter = nullptr;
    int m_serial = 0;
    QWebEngineProfile *m_profile = nullptr;
    QPointer<QWebEngineView> m_web;
    QPointer<PipelineWebView> m_own;
    QNetworkAccessManager m_network;
};
