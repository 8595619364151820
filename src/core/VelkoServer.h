#pragma once

#include "core/LineBuffer.h"
#include "core/ProcessTree.h"
#include "core/Provider.h"

#include <QFile>
#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <sys/types.h>

class ChildProcess;

// The built-in model server (serverRoot/app.py): a small server on 127.0.0.1 that calls the
// user's own provider with the user's own key. start() blocks until it answers its health check,
// so it runs on a background task; stop() may come from any thread, also during a start.
class VelkoServer
{
public:
    VelkoServer();
    ~VelkoServer(); // stops the server

    VelkoServer(const VelkoServer &) = delete;
    VelkoServer &operator=(const VelkoServer &) = delete;

    // Absent on success (or when it already runs), else a message for the user.
    std::optional<QString> start(std::optional<Provider> provider,
                                 const std::optional<QString> &key, const QString &envFile,
                                 std::chrono::milliseconds timeout);
    // Ends the server's whole process tree, also one still being started (that start then
    // fails); returns the ids still alive afterwards. Blocks for a bounded time.
    QList<pid_t> stop();
    // How the server's tree is ended (ProcessTree::terminate).
    void setTerminator(ProcessTree::Terminator terminate);

    std::optional<quint16> port() const;
    pid_t pid() const; // 0 without a process
    QStringList lastLines() const;

    static bool healthy(quint16 port);
    static QProcessEnvironment environment(quint16 port, std::optional<Provider> provider,
                                           const std::optional<QString> &key,
                                           const QString &envFile);

private:
    void consume(const QByteArray &bytes);
    static QList<pid_t> end(std::shared_ptr<ChildProcess> child,
                            const ProcessTree::Terminator &terminate);

    mutable std::mutex m_mutex;
    std::shared_ptr<ChildProcess> m_process;
    std::optional<quint16> m_port;
    quint64 m_stops = 0; // a start that began before the latest stop gives up
    ProcessTree::Terminator m_terminate = &ProcessTree::terminate;
    QStringList m_lastLines;
    LineBuffer m_lines;
    QFile m_log;
};
