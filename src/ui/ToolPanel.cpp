/*
 * Runs one shared panel that either walks a tool's sign-in in an embedded web view or shows one of
 * the pipeline's own pages, and answers the coroutine that asked. open() and show() each increment
 * m_serial, resolve whatever request was waiting through resume(), and park a PendingResult in
 * their own frame for the next answer. Later events check that serial so a superseded request
 * cannot act: navigation decisions from ToolPage, the browser sign-in, the pipeline's reply and
 * the close timer. finish() and close() end a request by resolving that result, and release()
 * deletes the views before the profile.
 */
#include "ui/ToolPanel.h"

#include "core/AppLog.h"
#include "core/Paths.h"
#include "core/PendingResult.h"
#include "core/Refused.h"
#include "core/Supervisor.h"
#include "core/ToolSignIn.h"
#include "ui/PipelineWebView.h"
#include "ui/ToolPage.h"

#include <QCoreApplication>
#include <QDir>
#include <QNetworkReply>
#include <QTimer>
#include <QUrlQuery>
#include <QWebEngineCookieStore>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineView>

namespace {

// The page both web views load to clear themselves. Its host is empty, which toGoogle() relies on
// when there is no original address.
const QUrl blank(QStringLiteral("about:blank"));

// Whether the page has only secure content: itself and everything it loaded came over https.
const char *const secureScript =
    "location.protocol === 'https:' && performance.getEntriesByType('resource')"
    ".every(function (e) { return /^(https|data|blob):/.test(e.name); })";

// The first query item named `name`, if any.
std::optional<QString> firstItem(const QUrlQuery &query, const QString &name)
{
    // Values come back fully decoded, so a "message" item reads as plain text. A name that repeats
    // yields only its first value.
    for (const auto &[key, value] : query.queryItems(QUrl::FullyDecoded))
        if (key == name)
            return value;
    return std::nullopt;
}

QString hostOf(const QUrl &url)
{
    // Gives log lines a placeholder for addresses with no host, such as "about:" or data URLs.
    return url.host().isEmpty() ? QStringLiteral("?") : url.host();
}

} // namespace

ToolPanel::ToolPanel(QObject *parent)
    : QObject(parent)
{ }

// Resolving before deleting lets a waiting open() or show() end with nothing or false instead of
// waiting on a result that will never come.
ToolPanel::~ToolPanel()
{
    resume(std::nullopt, false);
    release();
}

ToolPanel &ToolPanel::shared()
{
    // Not a child of the application: web views must go before the web engine does, which is
    // at quit (release), never in the application's destructor.
    static ToolPanel *panel = [] {
        auto *made = new ToolPanel;
        // Tied to aboutToQuit, so the views and profile are deleted while the engine still runs.
        // The panel object itself is never deleted by this code.
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, made,
                         &ToolPanel::release);
        return made;
    }();
    return *panel;
}

QImage ToolPanel::imageFromDataUrl(const QString &text)
{
    // Only image data URLs are accepted. The text after the first comma is decoded as base64, and
    // any decoding error gives a null image.
    if (!text.startsWith(QLatin1String("data:image/")))
        return {};
    const qsizetype comma = text.indexOf(QLatin1Char(','));
    if (comma < 0)
        return {};
    const auto decoded = QByteArray::fromBase64Encoding(text.mid(comma + 1).toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return {};
    return QImage::fromData(*decoded);
}

bool ToolPanel::isCallback(const QUrl &url)
{
    // Reads the shared panel's supervisor, so this static check depends on setSupervisor() having
    // been called on shared(). Without a running pipeline, nothing counts as a callback.
    const Supervisor *supervisor = shared().m_supervisor;
    if (!supervisor || supervisor->phase().kind != SupervisorPhase::Running)
        return false;
    return url.scheme() == QLatin1String("http") &&
        (url.host() == QLatin1String("127.0.0.1") || url.host() == QLatin1String("localhost")) &&
        url.path() == QLatin1String("/oauth/callback") && url.port() == supervisor->phase().port;
}

ToolPanel::Decision ToolPanel::decide(const QUrl &url, bool mainFrame)
{
    if (url.isEmpty() || !url.isValid())
        return Decision::Cancel;
    const QString scheme = url.scheme();
    if (scheme == QLatin1String(callbackScheme))
        return Decision::Finish;
    if (mainFrame && url.host() == QLatin1String(googleHost))
        return Decision::ToGoogle;
    if (scheme == QLatin1String("https") || scheme == QLatin1String("about"))
        return Decision::Allow;
    if (isCallback(url))
        return mainFrame ? Decision::AskPipeline : Decision::Allow;
    if (mainFrame)
        return Decision::Cancel;
    return scheme == QLatin1String("blob") || scheme == QLatin1String("data") ? Decision::Allow
                                                                              : Decision::Cancel;
}

QWebEngineProfile *ToolPanel::profile()
{
    if (!m_profile) {
        // Created on first use only. release() deletes it explicitly and resets the pointer, so a
        // later call makes a fresh profile.
        m_profile = new QWebEngineProfile(QString::fromLatin1(profileName), this);
        const QString dir = Paths::dataDir() + QStringLiteral("/web/") + profileName;
        // A problem with the owner-only directory is only logged; the profile still uses that
        // directory.
        if (const std::optional<QString> problem = Paths::ownerOnlyDir(dir))
            AppLog::write(QStringLiteral("sign-in panel: %1").arg(*problem));
        m_profile->setPersistentStoragePath(dir);
        m_profile->setCachePath(dir + QStringLiteral("/cache"));
        // A tool's session cookie is its sign-in: it lasts as long as the tool lets it.
        m_profile->setPersistentCookiesPolicy(QWebEngineProfile::ForcePersistentCookies);
    }
    return m_profile;
}

QWebEngineView *ToolPanel::webIfMade() const
{
    return m_web;
}

PipelineWebView *ToolPanel::own() const
{
    return m_own;
}

QWebEngineView *ToolPanel::web()
{
    if (m_web)
        return m_web;
    m_web = new QWebEngineView;
    m_web->setObjectName(QStringLiteral("toolWeb"));
    // The page is parented to the view, so deleting m_web deletes the page with it.
    auto *page = new ToolPage(profile(), this, m_web);
    m_web->setPage(page);
    connect(page, &QWebEnginePage::urlChanged, this, [this](const QUrl &url) {
        // Only https and pipeline callback addresses are shown, so loading the blank page never
        // overwrites the address bar's value.
        if (url.scheme() == QLatin1String("https") || isCallback(url)) {
            m_address = url;
            Q_EMIT changed();
        }
    });
    // Only a genuine failed load reaches failed(), and failed() acts only during the Page stage of
    // a sign-in.
    connect(page, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo &info) {
        // Cancelled loads, and loads the panel's own policy stopped, are not failures; a page
        // that answered with an error status still shows that page.
        if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus || info.errorCode() == -3 ||
            info.errorDomain() == QWebEngineLoadingInfo::HttpStatusCodeDomain ||
            info.url().scheme() == QLatin1String("about") ||
            info.url().scheme() == QLatin1String(callbackScheme))
            return;
        failed(info.errorString());
    });
    // Every successful load checks again whether the page and its resources are all secure.
    connect(page, &QWebEnginePage::loadFinished, this, [this](bool ok) {
        if (ok)
            checkSecure();
    });
    return m_web;
}

void ToolPanel::checkSecure()
{
    // The blank page is skipped so clearing the view does not flip m_secure.
    if (!m_web || m_web->url().scheme() == QLatin1String("about"))
        return;
    QPointer<ToolPanel> guard(this);
    // The script runs in the application world, apart from the page's own scripts. Its answer
    // comes back later, so the guard drops it if the panel is gone, and changed is emitted only
    // when the value actually flips.
    m_web->page()->runJavaScript(QString::fromLatin1(secureScript),
                                 QWebEngineScript::ApplicationWorld,
                                 [guard](const QVariant &secure) {
                                     if (guard && guard->m_secure != secure.toBool()) {
                                         guard->m_secure = secure.toBool();
                                         Q_EMIT guard->changed();
                                     }
                                 });
}

// Waiters are answered first, before the views vanish. m_own and m_web are QPointers that null
// themselves on deletion, but m_profile is a raw pointer and is reset by hand. That makes a second
// call (at quit and again from the destructor) delete nothing.
void ToolPanel::release()
{
    resume(std::nullopt, false);
    // Pages go before their profile.
    delete m_own;
    delete m_web;
    delete m_profile;
    m_profile = nullptr;
}

void ToolPanel::resume(const std::optional<QUrl> &url, bool done)
{
    // Both pointers are cleared before resolving, so neither result can be resolved twice even if
    // resolving leads back into the panel.
    PendingResult<std::optional<QUrl>> *waiter = std::exchange(m_waiter, nullptr);
    PendingResult<bool> *ownWaiter = std::exchange(m_ownWaiter, nullptr);
    if (waiter)
        waiter->resolve(url);
    if (ownWaiter)
        ownWaiter->resolve(done);
}

void ToolPanel::setStage(const Stage &stage)
{
    m_stage = stage;
    Q_EMIT changed();
}

// Parameters are taken by value because the coroutine keeps them across its suspension.
QCoro::Task<std::optional<QUrl>> ToolPanel::open(QUrl url, QString vendor, QImage icon,
                                                 QStringList covers)
{
    resume(std::nullopt, false);
    // The serial moves first: a sign-in in the browser, cancelled here, answers at once and must
    // find itself superseded.
    ++m_serial;
    ToolSignIn::shared().cancel();
    blankOwn();
    m_original = url;
    m_vendor = !vendor.isEmpty() ? vendor
        : !url.host().isEmpty()  ? url.host()
                                 : QStringLiteral("the service");
    m_icon = icon;
    // A list of fewer than two covers is dropped entirely.
    m_covers = covers.size() >= 2 ? covers : QStringList();
    m_address = url;
    m_secure = true;
    m_viaGoogle = false;
    // A Google address loads nothing in the view and waits in the Google stage.
    m_stage = {url.host() == QLatin1String(googleHost) ? Stage::Google : Stage::Page, {}};
    m_isOpen = true;
    Q_EMIT changed();
    if (m_stage.kind == Stage::Page)
        web()->load(url);
    AppLog::write(QStringLiteral("sign-in panel: opening %1").arg(hostOf(url)));

    // The result lives in this coroutine's frame. m_waiter points at it only while the coroutine
    // is suspended, and resume() clears the pointer before resolving it.
    PendingResult<std::optional<QUrl>> result;
    m_waiter = &result;
    co_return co_await result.wait();
}

QCoro::Task<bool> ToolPanel::show(QMap<QString, QString> params, QString title, QImage icon)
{
    // Without a running pipeline this returns false without superseding the current request.
    if (!m_supervisor || m_supervisor->phase().kind != SupervisorPhase::Running)
        co_return false;
    QUrl url(QStringLiteral("http://127.0.0.1:%1/").arg(m_supervisor->phase().port));
    // A QMap is sorted by key already.
    QUrlQuery query;
    // Keys and values are percent-encoded before being added, so "a b" goes into the query as
    // "a%20b".
    for (auto it = params.cbegin(); it != params.cend(); ++it)
        query.addQueryItem(QString::fromLatin1(QUrl::toPercentEncoding(it.key())),
                           QString::fromLatin1(QUrl::toPercentEncoding(it.value())));
    url.setQuery(query);
    // An invalid address also returns before anything about the current request changes.
    if (!url.isValid())
        co_return false;

    resume(std::nullopt, false);
    ++m_serial;
    ToolSignIn::shared().cancel();
    blankWeb();
    // Clearing m_original makes a pending browser sign-in, useSystemWindow() and failed() all
    // ignore this request.
    m_original.clear();
    m_heading = title;
    m_vendor.clear();
    m_icon = icon;
    m_covers.clear();
    m_viaGoogle = false;
    m_stage = {Stage::Own, {}};
    m_isOpen = true;
    // The pipeline view is made once and announced through ownViewCreated before its first load,
    // so listeners can wire it up in time.
    if (!m_own) {
        m_own = new PipelineWebView;
        m_own->setObjectName(QStringLiteral("ownWeb"));
        Q_EMIT ownViewCreated(m_own);
    }
    Q_EMIT changed();
    // The token cookie is set for this address before the load, so the first request already
    // carries it.
    m_own->page()->profile()->cookieStore()->setCookie(
        PipelineWebView::tokenCookie(m_supervisor->token()), url);
    m_own->load(url);
    AppLog::write(QStringLiteral("tool panel: %1")
                      .arg(params.value(QStringLiteral("panel"), QStringLiteral("?"))));

    PendingResult<bool> result;
    m_ownWaiter = &result;
    co_return co_await result.wait();
}

void ToolPanel::close(bool done)
{
    // Read before anything else, because cancelling the browser sign-in is needed only while one
    // is in progress.
    const bool away = m_stage.kind == Stage::Away;
    resume(std::nullopt, done);
    // Cleared before the browser's sign-in is cancelled, which answers at once.
    m_original.clear();
    m_isOpen = false;
    Q_EMIT changed();
    if (away)
        ToolSignIn::shared().cancel();
    // Both views are cleared so a closed panel leaves no page running.
    blankWeb();
    blankOwn();
}

void ToolPanel::useSystemWindow()
{
    // Only a sign-in started by open() has an original address; pipeline pages and closed panels
    // do nothing here.
    if (m_original.isEmpty())
        return;
    setStage({Stage::Away, {}});
    blankWeb();
    // The task is not awaited. It runs on, and the serial passed here identifies its request.
    awaitSystemWindow(m_original, m_serial);
}

// The address and serial are copied into the frame, since the panel's fields may change while the
// browser sign-in runs.
QCoro::Task<> ToolPanel::awaitSystemWindow(QUrl url, int serial)
{
    QPointer<ToolPanel> guard(this);
    std::optional<QUrl> callback;
    std::optional<QString> error;
    try {
        callback = co_await ToolSignIn::shared().open(url);
    } catch (const PageBridge::Refused &refused) {
        error = refused.why;
    }
    // Returns without acting if the panel was deleted, another request started, or close() cleared
    // the original address.
    if (!guard || m_serial != serial || m_original.isEmpty())
        co_return;
    // An error gives Failed and a callback finishes the sign-in. No answer for a Google address
    // returns to the Google stage; otherwise the embedded page is reloaded at the original
    // address.
    if (error) {
        setStage(Stage::failed(*error));
    } else if (callback) {
        finish(*callback);
    } else if (url.host() == QLatin1String(googleHost)) {
        setStage({Stage::Google, {}});
    } else {
        m_viaGoogle = false;
        setStage({Stage::Page, {}});
        web()->load(url);
    }
}

// Any "ok" other than "1", a missing one included, counts as failure. A non-empty "vendor" item
// replaces the shown name, and "message" supplies the failure reason.
void ToolPanel::finish(const QUrl &url)
{
    const QUrlQuery query(url);
    const bool ok = firstItem(query, QStringLiteral("ok")) == QStringLiteral("1");
    if (const std::optional<QString> vendor = firstItem(query, QStringLiteral("vendor"));
        vendor && !vendor->isEmpty())
        m_vendor = *vendor;
    AppLog::write(ok ? QStringLiteral("sign-in panel: %1 connected").arg(m_vendor)
                     : QStringLiteral("sign-in panel: %1 did not connect").arg(m_vendor));
    setStage(ok ? Stage {Stage::Done, {}}
                : Stage::failed(firstItem(query, QStringLiteral("message"))
                                    .value_or(QStringLiteral("the sign-in did not finish"))));
    // open()'s waiter gets the link even on failure, and show()'s waiter, if any, gets false.
    resume(url, false);
    blankWeb();
    if (ok) {
        const int serial = m_serial;
        // The panel closes after closeDelayMs (1600 ms) only if the same request is still Done and
        // open. The user may have closed the panel or started another request by then.
        QTimer::singleShot(closeDelayMs, this, [this, serial] {
            if (m_serial == serial && m_stage.kind == Stage::Done && m_isOpen)
                close(false);
        });
    }
}

void ToolPanel::askPipeline(const QUrl &callback)
{
    // Acts only while the tool's page is showing. The panel fetches the callback itself instead of
    // letting the web engine follow it.
    if (m_stage.kind != Stage::Page)
        return;
    m_address = callback;
    Q_EMIT changed();
    QNetworkRequest request(callback);
    // Redirects are not followed, so the Location header with the final link can be read from the
    // reply.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    // The pipeline may still exchange the code with the tool's server.
    request.setTransferTimeout(60000);
    QNetworkReply *reply = m_network.get(request);
    const int serial = m_serial;
    // The reply is deleted on every path. A reply from a superseded request, or one arriving after
    // the stage changed, is ignored.
    connect(reply, &QNetworkReply::finished, this, [this, reply, serial] {
        reply->deleteLater();
        if (serial != m_serial || m_stage.kind != Stage::Page)
            return;
        // A missing Location gives an empty URL whose scheme never matches, so it takes the
        // failure path. With no network error, the HTTP status is logged instead.
        const QUrl next = reply->header(QNetworkRequest::LocationHeader).toUrl();
        if (next.scheme() == QLatin1String(callbackScheme)) {
            finish(next);
            return;
        }
        AppLog::write(
            QStringLiteral("sign-in panel: the pipeline did not finish the sign-in: %1")
                .arg(reply->error() != QNetworkReply::NoError
                         ? reply->errorString()
                         : QStringLiteral("status %1")
                               .arg(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute)
                                        .toInt())));
        setStage(Stage::failed(QStringLiteral("the sign-in did not finish")));
        blankWeb();
    });
}

void ToolPanel::toGoogle()
{
    // True when the sign-in started somewhere other than Google and was sent there. With no
    // original address, the blank page's empty host counts as not Google, so it is true too.
    m_viaGoogle = (m_original.isEmpty() ? blank : m_original).host() != QLatin1String(googleHost);
    setStage({Stage::Google, {}});
    blankWeb();
}

// Called for windows a page asked for. An empty address is ignored, Google's moves to the Google
// stage, https loads in place, and anything else is dropped.
void ToolPanel::newWindow(const QUrl &url)
{
    if (url.isEmpty())
        return;
    if (url.host() == QLatin1String(googleHost))
        toGoogle();
    else if (url.scheme() == QLatin1String("https"))
        web()->load(url);
}

void ToolPanel::failed(const QString &description)
{
    // A load failure counts only while a sign-in's tool page is showing.
    if (m_stage.kind != Stage::Page || m_original.isEmpty())
        return;
    setStage(
        Stage::failed(QStringLiteral("%1's page did not load: %2").arg(m_vendor, description)));
}

void ToolPanel::blankWeb()
{
    if (!m_web)
        return;
    m_web->stop();
    m_web->load(blank);
}

void ToolPanel::blankOwn()
{
    // Skipped when the view already shows a blank or empty address, which avoids a needless
    // reload.
    if (!m_own || m_own->url().scheme() == QLatin1String("about") || m_own->url().isEmpty())
        return;
    m_own->stop();
    m_own->load(blank);
}
