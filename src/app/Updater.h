#pragma once

#include "app/UpdaterDelegate.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class AppModel;
class UpdateController;

// The update service: a controller that checks the signed feed when this build names a feed and
// its key (and it is not the self-test), and the delegate that keeps a new version from starting
// while workflows run.
class Updater : public QObject
{
    Q_OBJECT

public:
    struct Channel
    {
        QString feed;
        QString publicKey;

        // The channel this build was configured with.
        static Channel ofThisBuild();
    };

    Updater(AppModel &model, const Channel &channel, const QStringList &arguments,
            QObject *parent = nullptr);
    ~Updater() override;

    UpdateController *controller() const { return m_controller.get(); }
    UpdaterDelegate &delegate() { return m_delegate; }
    // Set exactly when there is no controller.
    std::optional<QString> unavailableReason() const { return m_unavailableReason; }

    // The user's check from the menu; its answer shows in a dialog.
    void checkForUpdates();
    // Starts the new version once this process has ended, and quits; tests replace it.
    std::function<void(const QString &executable)> relaunch;

private:
    void newVersionInstalled(const QString &executable);

    AppModel &m_model;
    UpdaterDelegate m_delegate;
    std::unique_ptr<UpdateController> m_controller;
    std::optional<QString> m_unavailableReason;
};
