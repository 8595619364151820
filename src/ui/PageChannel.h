#pragma once

#include <QCoro/QCoroTask>
#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QWebEnginePage;

// The native end of the page's two channels, "velko" (one-way) and "velkoCall" (answered). The
// page reaches it through the web channel of the main frame only; every message is checked here
// against the page's own address before anything runs, whatever the script claims.
class PageChannel : public QObject
{
    Q_OBJECT

public:
    // A one-way command of the page.
    using ActionHandler = std::function<void(const QString &action)>;
    // An answered call: the answer, or a throw whose description becomes the page's error.
    using CallHandler = std::function<QCoro::Task<QJsonValue>(QString action, QJsonObject body)>;

    explicit PageChannel(QWebEnginePage *page, QObject *parent = nullptr);

    void setHandlers(ActionHandler onAction, CallHandler onCall);

    // Whether a message from the page now showing may be handled: its host must be exactly
    // 127.0.0.1.
    bool accepts() const;
    // The action named by a message body, when the body is an object with a text "action".
    static std::optional<QString> actionOf(const QJsonValue &body);

    Q_INVOKABLE void post(const QString &body);
    Q_INVOKABLE void call(int id, const QString &body);

Q_SIGNALS:
    // The answer to call `id`: with ok, `json` is the answer as JSON; otherwise the error text.
    void answered(int id, bool ok, const QString &json);

private:
    QCoro::Task<> answer(int id, QString action, QJsonObject body);

    QPointer<QWebEnginePage> m_page;
    ActionHandler m_onAction;
    CallHandler m_onCall;
};
