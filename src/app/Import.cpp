/*
 * Classifies a path as a workflow bundle, a recording directory or neither, and posts it to the
 * local pipeline's import endpoint as a compact JSON body. kind() decides from the file system
 * alone. send() calls kind() again, then either reads and parses the bundle or passes the
 * recording's absolute path. It turns the HTTP answer into a Result: its message is shown to the
 * user, and its notify flag marks failures worth a notification.
 */
#include "app/Import.h"

#include "core/LocalHttp.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <optional>

using namespace std::chrono_literals;

namespace {

// Any JSON value, also a bare number or text, which a document alone would refuse.
std::optional<QJsonValue> parseValue(const QByteArray &text)
{
    QJsonParseError error;
    // Wrapping the text in brackets lets a bare scalar parse: "42" becomes "[42]", an array of
    // one.
    const QJsonDocument wrapped = QJsonDocument::fromJson('[' + text + ']', &error);
    // Exactly one element is required: empty input gives "[]" with none, and "1,2" gives "[1,2]"
    // with two; both are refused.
    if (error.error != QJsonParseError::NoError || wrapped.array().size() != 1)
        return std::nullopt;
    return wrapped.array().first();
}

} // namespace

namespace Import {

Kind kind(const QString &path)
{
    const QFileInfo info(path);
    if (!info.exists())
        return Kind::Unsupported;
    // A directory counts only when it holds session.jsonl directly, not in a subdirectory.
    if (info.isDir())
        return QFileInfo::exists(QDir(path).filePath(QStringLiteral("session.jsonl")))
            ? Kind::Recording
            : Kind::Unsupported;
    // The suffix is lowercased before the comparison, so "flow.JSON" is a bundle too.
    return info.suffix().toLower() == QLatin1String("json") ? Kind::Bundle : Kind::Unsupported;
}

QCoro::Task<Result> send(QNetworkAccessManager *manager, int port, QString token, QString path)
{
    const QFileInfo info(path);
    const QString name = info.fileName();
    QJsonObject body;
    switch (kind(path)) {
    case Kind::Bundle: {
        QFile file(path);
        std::optional<QJsonValue> bundle;
        // A file that cannot be opened leaves bundle empty and is reported as not valid JSON, the
        // same as a parse failure.
        if (file.open(QIODevice::ReadOnly))
            bundle = parseValue(file.readAll());
        if (!bundle)
            co_return Result {QStringLiteral("%1 is not valid JSON.").arg(name)};
        body = {{QStringLiteral("bundle"), *bundle}, {QStringLiteral("source"), name}};
        break;
    }
    case Kind::Recording:
        body = {{QStringLiteral("session_dir"), info.absoluteFilePath()}};
        break;
    case Kind::Unsupported:
        co_return Result {QStringLiteral("%1 is not a Velko AI workflow or recording.").arg(name)};
    }

    const LocalHttp::Answer answer =
        co_await LocalHttp::post(manager, port, QStringLiteral("/api/import"), token,
                                 QJsonDocument(body).toJson(QJsonDocument::Compact), 30s);
    // A zero status counts as no answer, and so does a body that is not a JSON object.
    const std::optional<QJsonObject> reply = answer.status ? answer.object() : std::nullopt;
    if (!reply)
        co_return Result {
            QStringLiteral("No answer from the pipeline while importing %1.").arg(name), true};
    // Success needs both status 200 and "ok" set to true; a 200 without "ok" falls through to the
    // error text.
    if (answer.status == 200 && reply->value(QStringLiteral("ok")).toBool(false))
        co_return Result {QStringLiteral("Imported %1.").arg(name)};
    // A blank reason would leave the user with an empty message.
    if (const QString error = reply->value(QStringLiteral("error")).toString();
        !error.trimmed().isEmpty())
        co_return Result {error, true};
    co_return Result {QStringLiteral("import failed"), true};
}

} // namespace Import
