/*
 * Builds the update controller only when this build's channel has both a feed and a key and the
 * run is not the self-test, then starts it. When the controller reports an installed version, the
 * delegate either lets the relaunch run at once or keeps it for later. A user's check shows its
 * result in a dialog unless the application is already quitting.
 */
#include "app/Updater.h"

#include "UpdateChannelConfig.h"
#include "app/AppModel.h"
#include "app/Relaunch.h"
#include "core/AppLog.h"
#include "core/UpdateController.h"
#include "ui/UpdateMessage.h"

#include <QCoreApplication>
#include <QMessageBox>
#include <QPointer>

namespace {

QCoro::Task<> showCheck(QPointer<UpdateController> controller, const AppModel &model)
{
    const UpdateController::Result result = co_await controller->check();
    // A new version that starts at once needs no word; one that waits for runs says so.
    if (model.quitting())
        co_return;
    // The box opens without blocking and is raised to the front; a Failed result selects the
    // failure form of the message.
    QMessageBox *box =
        UpdateMessage::create(result.message, result.kind == UpdateController::Result::Failed);
    box->show();
    box->raise();
    box->activateWindow();
}

} // namespace

Updater::Channel Updater::Channel::ofThisBuild()
{
    return {QStringLiteral(VELKO_UPDATE_FEED_URL), QStringLiteral(VELKO_UPDATE_PUBLIC_KEY)};
}

Updater::Updater(AppModel &model, const Channel &channel, const QStringList &arguments,
                 QObject *parent)
    : QObject(parent)
    , relaunch([&model](const QString &executable) { Relaunch::now(model, executable); })
    , m_model(model)
    , m_delegate(model)
{
    const QString feed = channel.feed.trimmed();
    const QString key = channel.publicKey.trimmed();
    // Values that are only whitespace count as empty after trimming, so such a build gets no
    // controller and a reason instead.
    if (feed.isEmpty() || key.isEmpty() || arguments.contains(QLatin1String("--smoke"))) {
        m_unavailableReason = QStringLiteral("This build has no update channel.");
        return;
    }
    UpdateController::Options options;
    options.feed = QUrl(feed);
    options.publicKey = key.toLatin1();
    options.currentVersion = QCoreApplication::applicationVersion();
    m_controller = std::make_unique<UpdateController>(std::move(options));
    connect(m_controller.get(), &UpdateController::installed, this,
            [this](const QString &executable) { newVersionInstalled(executable); });
    m_controller->start();
}

Updater::~Updater() = default;

void Updater::checkForUpdates()
{
    if (m_controller)
        showCheck(m_controller.get(), m_model);
}

void Updater::newVersionInstalled(const QString &executable)
{
    // When the delegate postpones, it keeps start to run later; the QPointer turns a call that
    // comes after this Updater is gone into nothing.
    QPointer<Updater> self(this);
    const std::function<void()> start = [self, executable] {
        if (!self)
            return;
        self->m_delegate.willRelaunch();
        AppLog::write(QStringLiteral("update: starting %1").arg(executable));
        self->relaunch(executable);
    };
    // A delegate that does not postpone means the relaunch starts right away.
    if (!m_delegate.shouldPostponeRelaunch(start))
        start();
}
