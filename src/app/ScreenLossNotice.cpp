/*
 * Turns a recording's event lines into a notification for the user when a line reports an error.
 * forLine builds the notice from the line alone; lineSent logs the error and emits screenLost with
 * that notice on this object's thread.
 */
#include "app/ScreenLossNotice.h"

#include "core/AppLog.h"

#include <QDateTime>
#include <QLocale>

ScreenLossNotice::ScreenLossNotice(QObject *parent)
    : QObject(parent)
{ }

std::optional<PipelineClient::Outcome> ScreenLossNotice::forLine(const QJsonObject &line)
{
    if (line.value("type") != QLatin1String("error"))
        return std::nullopt;
    // "t" holds seconds since the epoch as a double; times 1000 gives milliseconds, so 1.5 becomes
    // 1500 ms.
    const QDateTime at =
        QDateTime::fromMSecsSinceEpoch(qint64(line.value("t").toDouble() * 1000)).toLocalTime();
    return PipelineClient::Outcome::notice(
        QStringLiteral("The recording lost the screen"),
        QStringLiteral("Since %1 the recording has no pictures of the screen: %2. Stop the "
                       "recording and start a new one to record the screen again.")
            .arg(QLocale().toString(at.time(), QLocale::ShortFormat),
                 line.value("error").toString()));
}

void ScreenLossNotice::lineSent(const QJsonObject &line)
{
    std::optional<PipelineClient::Outcome> notice = forLine(line);
    if (!notice)
        return;
    AppLog::write(QStringLiteral("recording: %1").arg(line.value("error").toString()));
    // The notice is copied into the lambda, and the queued call delivers screenLost through this
    // object's event loop, whatever thread sent the line.
    QMetaObject::invokeMethod(
        this, [this, notice = *notice] { Q_EMIT screenLost(notice); }, Qt::QueuedConnection);
}
