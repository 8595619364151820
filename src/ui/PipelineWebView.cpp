#include "ui/PipelineWebView.h"

#include "ui/PageChannel.h"
#include "ui/PageRest.h"
#include "ui/PageView.h"
#include "ui/PipelinePage.h"
#include "ui/VelkoTokens.h"

#include <QEvent>
#include <QFile>
#include <QNetworkCookie>
#include <QWebChannel>
#include <QWebEngineCookieStore>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

namespace {

// Offers the two channels as window.webkit.messageHandlers. Calls made before the web channel is
// up wait for it; 'velko-bridge-ready' tells the page it is up.
const char *const bridgeScript = R"JS(
(function () {
  "use strict";
  let native = null;
  const waiting = [];
  const calls = new Map();
  let nextId = 1;
  function send(task) { if (native) task(native); else waiting.push(task); }
  function encode(body) {
    try { const text = JSON.stringify(body); return text === undefined ? "null" : text; }
    catch (error) { return "null"; }
  }
  const velko = { postMessage(body) { const text = encode(body); send((n) => n.post(text)); } };
  const velkoCall = {
    postMessage(body) {
      const text = encode(body);
      return new Promise((resolve, reject) => {
        const id = nextId++;
        calls.set(id, { resolve, reject });
        send((n) => n.call(id, text));
      });
    },
  };
  window.webkit = Object.freeze({ messageHandlers: Object.freeze({ velko, velkoCall }) });
  new QWebChannel(qt.webChannelTransport, (channel) => {
    native = channel.objects.velkoNative;
    native.answered.connect((id, ok, text) => {
      const call = calls.get(id);
      if (!call) return;
      calls.delete(id);
      if (!ok) { call.reject(new Error(text)); return; }
      try { call.resolve(JSON.parse(text)); } catch (error) { call.resolve(null); }
    });
    for (const task of waiting.splice(0)) task(native);
    window.dispatchEvent(new Event("velko-bridge-ready"));
  });
})();
)JS";

// A frame inside the page gets the same names, but nothing it sends reaches this program.
const char *const frameScript = R"JS(
(function () {
  "use strict";
  if (window === window.top) return;
  const refuse = { postMessage() { return Promise.reject(new Error("refused")); } };
  const ignore = { postMessage() {} };
  window.webkit = Object.freeze({ messageHandlers: Object.freeze({ velko: ignore, velkoCall: refuse }) });
})();
)JS";

QWebEngineScript script(const QString &name, const QString &source, bool subFrames)
{
    QWebEngineScript script;
    script.setName(name);
    script.setSourceCode(source);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(subFrames);
    return script;
}

QString webChannelLibrary()
{
    QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

class ViewHandle : public PageView
{
public:
    explicit ViewHandle(PipelineWebView *view)
        : PageView(view)
        , m_view(view)
    { }

    bool isLoading() const override { return m_view->isLoading(); }
    void evaluate(const QString &script) override { m_view->page()->runJavaScript(script); }

private:
    PipelineWebView *m_view;
};

} // namespace

PipelineWebView::PipelineWebView(QWidget *parent)
    : QWebEngineView(parent)
    // A profile without a storage name is off the record: nothing of the page reaches the disk.
    , m_profile(new QWebEngineProfile(this))
    , m_page(new PipelinePage(m_profile, this))
    , m_webChannel(new QWebChannel(this))
    , m_native(new PageChannel(m_page, this))
    , m_pageView(new ViewHandle(this))
    , m_rest(new PageRest(m_page))
{
    m_webChannel->registerObject(QStringLiteral("velkoNative"), m_native);
    m_page->setWebChannel(m_webChannel, QWebEngineScript::MainWorld);
    m_page->scripts().insert(script(QStringLiteral("velko-bridge"),
                                    webChannelLibrary() + QString::fromUtf8(bridgeScript), false));
    m_page->scripts().insert(
        script(QStringLiteral("velko-frames"), QString::fromUtf8(frameScript), true));
    // Until the page paints, the view shows the window's own background.
    m_page->setBackgroundColor(palette().color(QPalette::Window));
    setPage(m_page);

    connect(this, &QWebEngineView::loadStarted, this, [this] { m_loading = true; });
    connect(this, &QWebEngineView::loadFinished, this, [this] {
        m_loading = false;
        applyScheme();
    });
}

PipelineWebView::~PipelineWebView()
{
    // A page must go before its profile.
    delete m_page;
    m_page = nullptr;
}

bool PipelineWebView::isLoading() const
{
    return m_loading || m_rest->isResting();
}

QNetworkCookie PipelineWebView::tokenCookie(const QString &token)
{
    QNetworkCookie cookie(QByteArrayLiteral("velko_token"), token.toUtf8());
    cookie.setDomain(QStringLiteral("127.0.0.1"));
    cookie.setPath(QStringLiteral("/"));
    cookie.setHttpOnly(true);
    cookie.setSameSitePolicy(QNetworkCookie::SameSite::Strict);
    return cookie;
}

void PipelineWebView::showPipeline(int port, const QString &token)
{
    if (url().isValid() && url().port() == port)
        return;
    const QUrl address(QStringLiteral("http://127.0.0.1:%1/").arg(port));
    // The cookie store handles its requests in order, so the cookie is there before the load's
    // first request.
    m_profile->cookieStore()->setCookie(tokenCookie(token), address);
    load(address);
}

void PipelineWebView::changeEvent(QEvent *event)
{
    QWebEngineView::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        m_page->setBackgroundColor(palette().color(QPalette::Window));
        applyScheme();
    }
}

void PipelineWebView::applyScheme()
{
    // The page follows the desktop's light or dark look, which its own media query cannot see.
    const bool dark = VelkoTokens::isDark(palette());
    m_page->runJavaScript(
        QStringLiteral("document.documentElement && (document.documentElement.dataset.scheme = "
                       "'%1');")
            .arg(dark ? QLatin1String("dark") : QLatin1String("light")));
}
