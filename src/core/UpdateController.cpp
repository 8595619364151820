/*
 * Runs at most one update check at a time as a chain of coroutines. check() guards against overlap
 * and emits installed. run() fetches the feed and its signature, has UpdateFeed::read verify and
 * parse them and compares versions, and for a portable layout it downloads, verifies and installs
 * the archive. fetch() and download() turn every network or disk problem into a message, and
 * failed() turns that message into a logged Failed result, so each step can return early. A
 * single-shot timer re-arms itself with the interval before each timed check starts.
 */
#include "core/UpdateController.h"

#include "core/AppLog.h"
#include "core/LocalHttp.h"
#include "core/Paths.h"
#include "core/PortableInstall.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QStorageInfo>
#include <QTemporaryDir>

#include <unistd.h>

namespace {

// A feed or its signature is a few hundred bytes; anything far larger is not one.
constexpr qint64 maxFeedBytes = 1 << 20;

// Builds the Failed result that every error path returns. The reason is logged and wrapped into
// the user message, and version and executable stay empty.
UpdateController::Result failed(const QString &reason)
{
    AppLog::write(QStringLiteral("update: ") + reason);
    return {UpdateController::Result::Failed,
            QStringLiteral("Velko AI was not updated: %1.").arg(reason),
            {},
            {}};
}

// Every request shares these settings. The timeout counts only silence during the transfer,
// redirects that lower safety (https to http) are refused, and the HTTP cache is bypassed so an
// older cached feed is never read.
QNetworkRequest request(const QUrl &url, std::chrono::milliseconds timeout)
{
    QNetworkRequest request(url);
    request.setTransferTimeout(static_cast<int>(timeout.count()));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    return request;
}

QString megabytes(qint64 bytes)
{
    // Rounds up to whole mebibytes: 1 byte gives "1", 1048576 gives "1" and 1048577 gives "2".
    return QString::number((bytes + (1 << 20) - 1) >> 20);
}

} // namespace

UpdateController::UpdateController(Options options, QObject *parent)
    : QObject(parent)
    , m_options(std::move(options))
    , m_manager(m_options.manager ? m_options.manager : new QNetworkAccessManager(this))
{
    if (m_options.prefix.isEmpty())
        m_options.prefix = QDir::cleanPath(Paths::bundleResources() + QStringLiteral("/../.."));
    if (m_options.arch.isEmpty())
        m_options.arch = UpdateFeed::architecture();
    m_timer.setSingleShot(true);
    // The next timed check is scheduled before this one begins. If a check is still running when
    // the next one fires, check() refuses the new one.
    connect(&m_timer, &QTimer::timeout, this, [this] {
        m_timer.start(m_options.interval);
        check();
    });
}

UpdateController::~UpdateController() = default;

void UpdateController::start()
{
    m_timer.start(m_options.firstCheck);
}

QCoro::Task<UpdateController::Result> UpdateController::check()
{
    // The timer and a manual call can both reach this, so the flag turns a second, overlapping
    // check into a Failed result.
    if (m_checking)
        co_return Result {
            Result::Failed, QStringLiteral("A check for updates is already under way."), {}, {}};
    m_checking = true;
    // The controller may be destroyed while run() is awaited. The guard notices that, so no member
    // is touched afterwards.
    QPointer<UpdateController> self(this);
    Result result = co_await run();
    if (!self)
        co_return result;
    m_checking = false;
    if (result.kind == Result::Installed)
        Q_EMIT installed(result.executable, result.version);
    co_return result;
}

QCoro::Task<UpdateController::Result> UpdateController::run()
{
    // The feed and then its signature are fetched, one after the other. Either failure ends the
    // check before anything is read.
    const auto feed = co_await fetch(m_options.feed);
    if (const QString *error = std::get_if<QString>(&feed))
        co_return failed(*error);
    const auto signature = co_await fetch(UpdateFeed::signatureUrl(m_options.feed));
    if (const QString *error = std::get_if<QString>(&signature))
        co_return failed(*error);
    // UpdateFeed::read checks the signature before it parses, so every release field used below
    // comes from a feed signed by the configured key.
    const auto reading =
        UpdateFeed::read(std::get<QByteArray>(feed), std::get<QByteArray>(signature),
                         m_options.publicKey, m_options.feed, m_options.arch);
    if (const QString *error = std::get_if<QString>(&reading))
        co_return failed(*error);
    const UpdateFeed::Release release = std::get<UpdateFeed::Release>(reading);
    const QString version = release.version.toString();

    // Example: a feed of 0.2.0 against a current 0.1.9 goes on toward an install, while a feed of
    // 0.1.0 against a current 0.1 gives UpToDate.
    const QVersionNumber current = QVersionNumber::fromString(m_options.currentVersion);
    // "0.1" and "0.1.0" name the same version.
    if (release.version.normalized() <= current.normalized())
        co_return Result {
            Result::UpToDate,
            QStringLiteral("Velko AI %1 is the newest version.").arg(m_options.currentVersion),
            version,
            {}};

    // When detect finds no portable layout at the prefix, the result only names the version for
    // the package manager and nothing is downloaded.
    const std::optional<PortableInstall::Layout> layout = PortableInstall::detect(m_options.prefix);
    if (!layout) {
        AppLog::write(
            QStringLiteral("update: %1 is available for the package manager").arg(version));
        co_return Result {
            Result::Available,
            QStringLiteral("Velko AI %1 is available. This computer's package manager "
                           "installs it, for example with “sudo apt update && sudo "
                           "apt upgrade”.")
                .arg(version),
            version,
            {}};
    }
    // An empty archive URL means the feed had no entry for this architecture, because
    // UpdateFeed::read leaves it empty in that case.
    if (release.archive.url.isEmpty())
        co_return Result {
            Result::Available,
            QStringLiteral("Velko AI %1 is available, but not yet for this computer (%2).")
                .arg(version, m_options.arch),
            version,
            {}};

    if (!QFileInfo(layout->root).isWritable())
        co_return failed(QStringLiteral("the folder %1 is not writable").arg(layout->root));
    // The archive and its unpacked tree sit side by side until the switch.
    const qint64 needed = 4 * release.archive.size;
    // With a 100 MB archive, 400 MB must be free. A negative answer from QStorageInfo skips the
    // check rather than failing it.
    const qint64 available = QStorageInfo(layout->root).bytesAvailable();
    if (available >= 0 && available < needed)
        co_return failed(QStringLiteral("there is not enough free space in %1 (%2 MB needed)")
                             .arg(layout->root, megabytes(needed)));

    PortableInstall::removeLeftovers(*layout);
    // The work folder sits inside the installation root under a hidden, unique name. QTemporaryDir
    // removes it with its contents when run() returns on any path.
    QTemporaryDir work(layout->root + QStringLiteral("/.velko-update-XXXXXX"));
    if (!work.isValid())
        co_return failed(QStringLiteral("could not make a work folder in %1: %2")
                             .arg(layout->root, work.errorString()));
    // The archive keeps the file name from its URL, or "update.tar.gz" when the URL path has none,
    // for example one ending in a slash.
    const QString archive =
        work.filePath(release.archive.url.fileName().isEmpty() ? QStringLiteral("update.tar.gz")
                                                               : release.archive.url.fileName());
    AppLog::write(QStringLiteral("update: downloading %1").arg(version));
    if (const auto error = co_await download(release.archive, archive))
        co_return failed(*error);
    // The archive has passed its size and checksum checks before it reaches install. Installed is
    // reported only after install succeeds, together with the layout's executable.
    if (const auto error = co_await PortableInstall::install(*layout, archive, work.path()))
        co_return failed(*error);
    AppLog::write(QStringLiteral("update: %1 installed in %2").arg(version, layout->root));
    co_return Result {
        Result::Installed,
        QStringLiteral("Velko AI %1 is installed. It starts as soon as no workflow runs.")
            .arg(version),
        version, PortableInstall::executable(*layout)};
}

QCoro::Task<std::variant<QByteArray, QString>> UpdateController::fetch(QUrl url)
{
    // The QPointer turns null if the reply is deleted while it is awaited, and that case is
    // reported as a cancel.
    QPointer<QNetworkReply> reply = m_manager->get(request(url, m_options.timeout));
    co_await LocalHttp::finished(reply);
    if (!reply)
        co_return QStringLiteral("the request for %1 was cancelled").arg(url.toDisplayString());
    reply->deleteLater();
    // A status of 0 means no HTTP status was received, so it passes here and the error check below
    // catches a transport failure. Any other status, for example 404, fails with its number.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 0 && status != 200)
        co_return QStringLiteral("the update server answered %1 for %2")
            .arg(status)
            .arg(url.toDisplayString());
    if (reply->error() != QNetworkReply::NoError)
        co_return QStringLiteral("could not reach the update server: %1").arg(reply->errorString());
    // Reads one byte beyond the limit: a body of exactly 1 MiB passes, and 1 MiB plus one byte is
    // refused.
    const QByteArray body = reply->read(maxFeedBytes + 1);
    if (body.size() > maxFeedBytes)
        co_return QStringLiteral("%1 is too large for an update feed").arg(url.toDisplayString());
    co_return body;
}

QCoro::Task<std::optional<QString>> UpdateController::download(UpdateFeed::Archive archive,
                                                               QString path)
{
    QFile file(path);
    // Unbuffered: a full disk shows at the write that does not fit, not at some later flush.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        co_return QStringLiteral("could not save the update as %1: %2")
            .arg(path, file.errorString());

    // Bytes are counted, written and hashed as they arrive, so the archive is never held whole in
    // memory.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    qint64 received = 0;
    std::optional<QString> failure;
    QPointer<QNetworkReply> reply = m_manager->get(request(archive.url, m_options.timeout));
    // take drains whatever the reply holds, and does nothing once a failure is set or the reply is
    // gone. A body larger than announced, or a short write, sets the failure and aborts the reply,
    // which ends the awaited download early.
    const auto take = [&] {
        if (!reply || failure)
            return;
        const QByteArray data = reply->readAll();
        received += data.size();
        if (received > archive.size) {
            failure = QStringLiteral("the download is larger than the feed announced");
        } else if (file.write(data) != data.size()) {
            failure = QStringLiteral("could not save the update in %1: %2")
                          .arg(QFileInfo(path).path(), file.errorString());
        } else {
            hash.addData(data);
            return;
        }
        reply->abort();
    };
    connect(reply, &QNetworkReply::readyRead, this, take);
    co_await LocalHttp::finished(reply);
    // Collects data that arrived with the finish but after the last readyRead, before any of the
    // checks below.
    take();
    if (!reply)
        co_return QStringLiteral("the download was cancelled");
    reply->deleteLater();
    // A recorded failure is reported ahead of the reply's error, because the abort itself leaves a
    // cancel error on the reply.
    if (failure)
        co_return failure;
    // Example: if 5000 bytes were announced and the connection closed after 4200, the message
    // reads "4200 of 5000 bytes".
    if (received < archive.size)
        co_return QStringLiteral("the download was cut short (%1 of %2 bytes)")
            .arg(received)
            .arg(archive.size);
    if (reply->error() != QNetworkReply::NoError)
        co_return QStringLiteral("the download failed: %1").arg(reply->errorString());
    // The SHA-256 of exactly the bytes written must equal the 32 bytes from the signed feed.
    if (hash.result() != archive.sha256)
        co_return QStringLiteral("the download does not match its signed checksum");
    // fsync forces the archive's data to disk before the caller unpacks and installs it.
    if (!file.flush() || ::fsync(file.handle()) != 0)
        co_return QStringLiteral("could not save the update in %1: %2")
            .arg(QFileInfo(path).path(), file.errorString());
    co_return std::nullopt;
}
