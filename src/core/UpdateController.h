#pragma once

#include "core/UpdateFeed.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <optional>
#include <variant>

class QNetworkAccessManager;

// Checks the signed update feed and brings a newer version in: a portable copy downloads the
// archive, checks it against the signed SHA-256, unpacks it beside itself and switches to it; an
// installed package only says which version its package manager can install. Whatever fails
// leaves the installed copy as it was. Main thread only.
class UpdateController : public QObject
{
    Q_OBJECT

public:
    struct Options
    {
        QUrl feed;
        QByteArray publicKey; // Base64 of the Ed25519 key that signs the feed
        QString currentVersion;
        QString prefix; // the installation's prefix (bin/, share/); default: this program's
        QString arch; // default: this computer's
        QNetworkAccessManager *manager = nullptr; // default: one of its own
        std::chrono::milliseconds timeout = std::chrono::seconds(30); // silence before giving up
        std::chrono::milliseconds firstCheck = std::chrono::minutes(1);
        std::chrono::milliseconds interval = std::chrono::hours(24);
    };

    struct Result
    {
        enum Kind { UpToDate, Available, Installed, Failed };
        Kind kind = Failed;
        QString message; // for the user
        QString version; // the feed's, when it was read
        QString executable; // Installed: the program that starts the new version
    };

    explicit UpdateController(Options options, QObject *parent = nullptr);
    ~UpdateController() override;

    // Checks now and then every `interval`, the first time after `firstCheck`.
    void start();
    bool started() const { return m_timer.isActive(); }
    // One check; none while another runs. Emits `installed` when a new version is in place.
    QCoro::Task<Result> check();

Q_SIGNALS:
    void installed(const QString &executable, const QString &version);

private:
    QCoro::Task<Result> run();
    QCoro::Task<std::optional<QString>> download(UpdateFeed::Archive archive, QString path);
    QCoro::Task<std::variant<QByteArray, QString>> fetch(QUrl url);

    Options m_options;
    QNetworkAccessManager *m_manager;
    QTimer m_timer;
    bool m_checking = false;
};
