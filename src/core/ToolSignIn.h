#pragma once

#include "platform/WebAuthSession.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QUrl>

#include <optional>

// A tool's sign-in in the user's default browser, for sign-ins the tool panel cannot show
// (Google refuses embedded pages) or the user prefers to do there. The browser keeps its own
// cookies, so a tool the user is already signed in to there needs no password again. The
// callback comes back through the single instance. One sign-in at a time. Main thread only.
class ToolSignIn : public QObject
{
    Q_OBJECT

public:
    static constexpr const char *callbackScheme = "vuvuvuv";

    explicit ToolSignIn(QObject *parent = nullptr);

    static ToolSignIn &shared();

    // Opens `url` in the browser and waits for the callback URL that ends the sign-in; none when
    // the user closed it (cancel(), or a later open()). Throws PageBridge::Refused when the
    // browser cannot be started or the sign-in never comes back.
    QCoro::Task<std::optional<QUrl>> open(QUrl url);
    // Ends the waiting sign-in as if the user closed the window.
    void cancel() { m_session.cancel(); }
    bool isWaiting() const { return m_session.isWaiting(); }

    WebAuthSession &session() { return m_session; }

private:
    WebAuthSession m_session;
};
