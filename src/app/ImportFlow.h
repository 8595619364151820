#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

class QNetworkAccessManager;
class Supervisor;

// Files opened with Velko AI, handed to the pipeline one after the other once it runs; the last
// result stays readable as `message`. Main thread only.
class ImportFlow : public QObject
{
    Q_OBJECT
    Q_PROPERTY(std::optional<QString> message READ message NOTIFY messageChanged)

public:
    ImportFlow(Supervisor &supervisor, QNetworkAccessManager *manager, QObject *parent = nullptr);

    std::optional<QString> message() const { return m_message; }
    void clearMessage();

    // Waits up to 20 seconds for a pipeline that is still starting, then sends each file.
    QCoro::Task<> importFiles(QStringList paths);

Q_SIGNALS:
    void messageChanged();
    // An import failed in a way the user should hear about.
    void failed(const QString &message);

private:
    void setMessage(const QString &message, bool notify);

    Supervisor &m_supervisor;
    QNetworkAccessManager *m_manager;
    std::optional<QString> m_message;
};
