/*
 * Waits for the supervisor to report a running pipeline, then sends the given paths to it one at a
 * time. It keeps the latest result as an optional message and emits failed for results flagged to
 * notify.
 */
#include "app/ImportFlow.h"

#include "app/Import.h"
#include "core/Supervisor.h"

#include <QCoro/QCoroTimer>
#include <QPointer>

using namespace std::chrono_literals;

ImportFlow::ImportFlow(Supervisor &supervisor, QNetworkAccessManager *manager, QObject *parent)
    : QObject(parent)
    , m_supervisor(supervisor)
    , m_manager(manager)
{ }

QCoro::Task<> ImportFlow::importFiles(QStringList paths)
{
    // The QPointer notices if this object is destroyed while suspended, so each resumption checks
    // it before touching members.
    QPointer<ImportFlow> self(this);
    // The pipeline may still be starting: wait up to 20 seconds for it.
    for (int check = 1; m_supervisor.phase().kind != SupervisorPhase::Running; ++check) {
        // Reaching check 100 ends the wait after 99 sleeps of 200 ms, about 19.8 seconds.
        if (check == 100)
            break;
        co_await QCoro::sleepFor(200ms);
        if (!self)
            co_return;
    }
    const SupervisorPhase phase = m_supervisor.phase();
    if (phase.kind != SupervisorPhase::Running) {
        setMessage(QStringLiteral("Velko AI could not import: the pipeline is not running."), true);
        co_return;
    }
    // One token and port, read after the wait, serve every file in the batch.
    const QString token = m_supervisor.token();
    for (const QString &path : std::as_const(paths)) {
        const Import::Result result = co_await Import::send(m_manager, phase.port, token, path);
        if (!self)
            co_return;
        setMessage(result.message, result.notify);
    }
}

void ImportFlow::setMessage(const QString &message, bool notify)
{
    m_message = message;
    Q_EMIT messageChanged();
    if (notify)
        Q_EMIT failed(message);
}

void ImportFlow::clearMessage()
{
    if (!m_message)
        return;
    m_message.reset();
    Q_EMIT messageChanged();
}
