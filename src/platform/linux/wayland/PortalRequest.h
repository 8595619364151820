#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <chrono>
#include <optional>

// One call of a desktop portal method that answers later, through the Response signal of a
// request object. The call blocks the calling thread (a worker's, never the main one) until the
// answer comes, running that thread's events meanwhile.
class PortalRequest : public QObject
{
    Q_OBJECT

public:
    // The portal's answer codes.
    static constexpr uint success = 0;
    static constexpr uint cancelled = 1;

    struct Answer
    {
        uint code = 2;
        QVariantMap results;
        std::optional<QString> error; // the call itself failed, or no answer came in time
    };

    // Calls `method` of `interface` on the portal with `arguments` followed by `options`, to which
    // the request's handle token is added.
    static Answer call(const QDBusConnection &bus, const QString &interface, const QString &method,
                       const QVariantList &arguments, QVariantMap options,
                       std::chrono::milliseconds timeout);

    // A fresh token for a request's or session's handle.
    static QString newToken();
    // The path the portal gives the request or session (`kind`) of `token`.
    static QString objectPath(const QDBusConnection &bus, const QString &kind,
                              const QString &token);

Q_SIGNALS:
    void answered();

private Q_SLOTS:
    void onResponse(uint code, const QVariantMap &results);

private:
    explicit PortalRequest(QObject *parent = nullptr);

    bool m_answered = false;
    Answer m_answer;
};
