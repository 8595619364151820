/*
 * Takes messages from the page as JSON text, pulls the action name out of each and passes it on
 * only while the page showing is served from 127.0.0.1. post forwards to the one-way handler and
 * quietly drops anything refused. call always ends in answered: at once with the error "refused",
 * or, once the handler's task finishes, with its answer as JSON or its error text.
 */
#include "ui/PageChannel.h"

#include "core/AppLog.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QWebEnginePage>

#include <exception>

namespace {

const QString refused = QStringLiteral("refused");

QJsonValue parse(const QString &text)
{
    // A bare value is wrapped so that the parser takes it; only objects pass the gate anyway.
    const QJsonDocument document =
        QJsonDocument::fromJson(QStringLiteral("[%1]").arg(text).toUtf8());
    // Text that is not valid JSON gives Undefined, which actionOf turns down; for the text "x" the
    // parser sees ["x"] and returns the string x.
    return document.isArray() ? document.array().first() : QJsonValue(QJsonValue::Undefined);
}

QString serialise(const QJsonValue &value)
{
    // A document holds only an array or an object, so the value goes into a one-element array: the
    // string ok becomes ["ok"] and is sent as "ok".
    const QJsonDocument document(QJsonArray {value});
    const QByteArray json = document.toJson(QJsonDocument::Compact);
    // Strip the wrapping brackets again.
    return QString::fromUtf8(json.mid(1, json.size() - 2));
}

} // namespace

PageChannel::PageChannel(QWebEnginePage *page, QObject *parent)
    : QObject(parent)
    , m_page(page)
{ }

void PageChannel::setHandlers(ActionHandler onAction, CallHandler onCall)
{
    m_onAction = std::move(onAction);
    m_onCall = std::move(onCall);
}

bool PageChannel::accepts() const
{
    // A page that is gone, or one at another host such as localhost, is refused.
    return m_page && m_page->url().host() == QLatin1String("127.0.0.1");
}

std::optional<QString> PageChannel::actionOf(const QJsonValue &body)
{
    if (!body.isObject())
        return std::nullopt;
    const QJsonValue action = body.toObject().value(QLatin1String("action"));
    if (!action.isString())
        return std::nullopt;
    return action.toString();
}

void PageChannel::post(const QString &body)
{
    const std::optional<QString> action = actionOf(parse(body));
    if (!accepts() || !action || !m_onAction)
        return;
    m_onAction(*action);
}

void PageChannel::call(int id, const QString &body)
{
    const QJsonValue value = parse(body);
    const std::optional<QString> action = actionOf(value);
    if (!accepts() || !action || !m_onCall) {
        Q_EMIT answered(id, false, refused);
        return;
    }
    answer(id, *action, value.toObject());
}

QCoro::Task<> PageChannel::answer(int id, QString action, QJsonObject body)
{
    // The channel may be destroyed while the handler's task is pending; the guard keeps the signal
    // from going out on a deleted object.
    QPointer<PageChannel> self(this);
    bool ok = true;
    QString reply;
    try {
        reply = serialise(co_await m_onCall(action, body));
    } catch (const std::exception &error) {
        ok = false;
        reply = QString::fromStdString(error.what());
    } catch (...) {
        ok = false;
        reply = QStringLiteral("failed");
    }
    if (!ok)
        AppLog::write(QStringLiteral("page: %1 failed: %2").arg(action, reply));
    if (self)
        Q_EMIT self->answered(id, ok, reply);
}
