/*
 * Opens a sign-in page in the default browser through one shared WebAuthSession and turns the way
 * that session ends into a return value or an exception. Each stage is logged by host only. open()
 * starts the session and checks at once whether the window came up, then awaits the session's
 * Result: a callback yields its URL and a cancel yields none, while a failed start or a timeout
 * throws PageBridge::Refused.
 */
#include "core/ToolSignIn.h"

#include "core/AppLog.h"
#include "core/Refused.h"

#include <QCoreApplication>

ToolSignIn::ToolSignIn(QObject *parent)
    : QObject(parent)
{ }

ToolSignIn &ToolSignIn::shared()
{
    static ToolSignIn *signIn = new ToolSignIn(QCoreApplication::instance());
    return *signIn;
}

QCoro::Task<std::optional<QUrl>> ToolSignIn::open(QUrl url)
{
    // Only the host is logged, never the full URL. An address with no host logs as "?".
    const QString host = url.host().isEmpty() ? QStringLiteral("?") : url.host();
    AppLog::write(QStringLiteral("tool sign-in: opening %1").arg(host));
    // The session starts the browser before it first waits, so whether it opened is known here.
    auto waiting = m_session.open(url, QString::fromLatin1(callbackScheme));
    const bool opened = m_session.isWaiting();
    AppLog::write(opened ? QStringLiteral("tool sign-in: %1 window opened").arg(host)
                         : QStringLiteral("tool sign-in: %1 window did not open").arg(host));
    const WebAuthSession::Result result = co_await std::move(waiting);
    switch (result.end) {
    case WebAuthSession::End::Callback:
        AppLog::write(QStringLiteral("tool sign-in: %1 came back").arg(host));
        co_return result.url;
    case WebAuthSession::End::Cancelled:
        AppLog::write(QStringLiteral("tool sign-in: %1 closed before it finished").arg(host));
        co_return std::nullopt;
    case WebAuthSession::End::CouldNotOpen:
        throw PageBridge::Refused(QStringLiteral("the sign-in window could not open"));
    case WebAuthSession::End::TimedOut:
        break;
    }
    AppLog::write(QStringLiteral("tool sign-in: %1 failed — no answer").arg(host));
    throw PageBridge::Refused(QStringLiteral("the sign-in did not finish"));
}
