/*
 * Manages recorded sessions under one root directory. A session is a main .jsonl log in
 * capture/sessions, with optional clicks and audio logs, plus recordings whose names start with
 * its id. list() gathers ids, dates and sizes, and files() finds a session's pieces. remove()
 * deletes those pieces along with the review bundles and workflow packages that cite the session
 * as "screen:" plus its id. prune() combines list() and remove() to delete sessions older than a
 * given number of days.
 */
#include "core/SessionStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

const QString sessionsDir = QStringLiteral("capture/sessions");
const QString recordingsDir = QStringLiteral("webapp/recordings");
const QString bundlesFile = QStringLiteral("out/screen.bundles.json");
const QString workflowsDir = QStringLiteral("workflows");
const QString jsonl = QStringLiteral(".jsonl");

QStringList entries(const QString &dir)
{
    // Hidden and system entries are included. A missing or unreadable directory gives an empty
    // list.
    return QDir(dir).entryList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
}

fs::path fsPath(const QString &path)
{
    // The path goes through Qt's file-name encoding so that non-ASCII names reach std::filesystem
    // in the system's encoding.
    return fs::path(QFile::encodeName(path).toStdString());
}

bool exists(const QString &path)
{
    std::error_code error;
    // symlink_status does not follow links, so a dangling link still counts as existing.
    return fs::exists(fs::symlink_status(fsPath(path), error));
}

// Removes a file, a directory tree, or a symbolic link itself (never its target).
bool removeAll(const QString &path)
{
    std::error_code error;
    fs::remove_all(fsPath(path), error);
    return !error;
}

std::optional<QJsonDocument> readJson(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError)
        return std::nullopt;
    return document;
}

} // namespace

SessionStore::SessionStore(QString root)
    : m_root(std::move(root))
{ }

QString SessionStore::path(const QString &relative) const
{
    return m_root + u'/' + relative;
}

QDateTime SessionStore::distantPast()
{
    // This marks an unknown modification time. It sorts last in list()'s newest-first order, and
    // prune() skips it.
    return QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
}

QList<SessionStore::Session> SessionStore::list() const
{
    QList<Session> sessions;
    for (const QString &name : entries(path(sessionsDir))) {
        // Only main logs name a session; otherwise "x.clicks.jsonl" would be read as the id
        // "x.clicks".
        if (!name.endsWith(jsonl) || name.endsWith(QLatin1String(".clicks.jsonl")) ||
            name.endsWith(QLatin1String(".audio.jsonl")))
            continue;
        const QString id = name.chopped(jsonl.size());
        // A file named just ".jsonl" gives an empty id and is skipped.
        if (id.isEmpty())
            continue;
        const QDateTime modified = QFileInfo(path(sessionsDir) + u'/' + name).lastModified();
        qint64 bytes = 0;
        // The size covers every file that files() finds for the id, including recordings.
        for (const QString &file : files(id))
            bytes += size(file);
        sessions.append({id, modified.isValid() ? modified : distantPast(), bytes});
    }
    // Sorted newest first. The sort is stable, so equal dates keep the name order that entries()
    // gave.
    std::stable_sort(sessions.begin(), sessions.end(),
                     [](const Session &a, const Session &b) { return a.date > b.date; });
    return sessions;
}

QStringList SessionStore::files(const QString &id) const
{
    // Ids containing a slash are refused, so the built paths cannot point into a subdirectory.
    if (id.isEmpty() || id.contains(u'/'))
        return {};
    QStringList found;
    for (const char *suffix : {".jsonl", ".clicks.jsonl", ".audio.jsonl"}) {
        const QString log = path(sessionsDir) + u'/' + id + QLatin1String(suffix);
        if (exists(log))
            found.append(log);
    }
    const QString recordings = path(recordingsDir);
    for (const QString &name : entries(recordings)) {
        // Matches the id itself or the id followed by '.' or '_'. For id "s1", both "s1.mp4" and
        // "s1_0" match, but "s10.mp4" does not.
        if (name == id || name.startsWith(id + u'.') || name.startsWith(id + u'_'))
            found.append(recordings + u'/' + name);
    }
    return found;
}

qint64 SessionStore::size(const QString &path)
{
    const fs::path root = fsPath(path);
    std::error_code error;
    const fs::file_status status = fs::symlink_status(root, error);
    // Links are not followed. A link, like any other entry that is neither a regular file nor a
    // directory, counts as 0 bytes.
    if (error || !fs::exists(status))
        return 0;
    if (fs::is_regular_file(status)) {
        const auto bytes = fs::file_size(root, error);
        return error ? 0 : qint64(bytes);
    }
    if (!fs::is_directory(status))
        return 0;
    qint64 total = 0;
    // Subdirectories that deny permission are skipped. Any other iteration error ends the walk
    // with the bytes summed so far.
    for (auto it = fs::recursive_directory_iterator(
             root, fs::directory_options::skip_permission_denied, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        std::error_code entryError;
        // Links inside the tree are not counted, so no target outside it is measured.
        if (it->is_regular_file(entryError) && !it->is_symlink(entryError)) {
            const auto bytes = it->file_size(entryError);
            if (!entryError)
                total += qint64(bytes);
        }
    }
    return total;
}

QStringList SessionStore::sessions(const QJsonValue &bundle)
{
    const QJsonValue list = bundle.toObject()
                                .value(QLatin1String("evidence"))
                                .toObject()
                                .value(QLatin1String("sessions"));
    if (!list.isArray())
        return {};
    QStringList names;
    for (const QJsonValue name : list.toArray()) {
        // A single non-string entry makes the whole list empty, so that bundle matches no session.
        if (!name.isString())
            return {};
        names.append(name.toString());
    }
    return names;
}

QStringList SessionStore::remove(const QString &id) const
{
    QStringList removed;
    if (id.isEmpty() || id.contains(u'/'))
        return removed;
    for (const QString &file : files(id)) {
        if (removeAll(file))
            removed.append(QFileInfo(file).fileName());
    }

    const QString reference = QStringLiteral("screen:") + id;
    const QString bundlesPath = path(bundlesFile);
    if (const auto document = readJson(bundlesPath); document && document->isArray()) {
        const QJsonArray bundles = document->array();
        // The bundle file is rewritten only when every element is an object. Otherwise it is left
        // alone, even if some bundles match.
        const bool allObjects = std::all_of(bundles.begin(), bundles.end(),
                                            [](const QJsonValue &b) { return b.isObject(); });
        QJsonArray kept;
        for (const QJsonValue bundle : bundles) {
            if (!sessions(bundle).contains(reference))
                kept.append(bundle);
        }
        if (allObjects && kept.size() < bundles.size()) {
            bool done = false;
            // Removing the last bundle deletes the file instead of writing an empty array.
            if (kept.isEmpty()) {
                done = QFile::remove(bundlesPath);
            } else {
                QSaveFile file(bundlesPath);
                // QSaveFile replaces the file only on a successful commit, so a failed write
                // leaves the old bundles in place.
                done = file.open(QIODevice::WriteOnly) &&
                    file.write(QJsonDocument(kept).toJson(QJsonDocument::Indented)) >= 0 &&
                    file.commit();
            }
            if (done)
                removed.append(QStringLiteral("the review bundle"));
        }
    }

    const QString workflows = path(workflowsDir);
    for (const QString &name : entries(workflows)) {
        const QString package = workflows + u'/' + name;
        const auto document = readJson(package + QStringLiteral("/bundle.json"));
        // Entries without a readable bundle.json object are skipped. A matching package is removed
        // as a whole directory.
        if (!document || !document->isObject() || !sessions(document->object()).contains(reference))
            continue;
        if (removeAll(package))
            removed.append(QStringLiteral("workflow package ") + name);
    }
    return removed;
}

QStringList SessionStore::prune(int days, const std::optional<QString> &keep) const
{
    if (days <= 0)
        return {};
    // The cutoff is now minus whole days of 86400 seconds. For example, days = 30 spares sessions
    // modified within the last 2,592,000 seconds.
    const QDateTime cutoff = QDateTime::currentDateTimeUtc().addSecs(-qint64(days) * 86400);
    QStringList deleted;
    for (const Session &session : list()) {
        // Sessions with unknown dates are never pruned, and neither is `keep`. An empty `keep`
        // equals no id.
        if (session.date == distantPast() || session.date >= cutoff || session.id == keep)
            continue;
        remove(session.id);
        // The id is listed whatever remove() reports for its files.
        deleted.append(session.id);
    }
    return deleted;
}

bool SessionStore::clearModelCache() const
{
    // True only if the cache file existed and was removed.
    return QFile::remove(path(QStringLiteral("llm_cache.json")));
}
