#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// Typed reads of one field of a JSON object: a field that is missing or of another type is
// absent, never a default in disguise.
namespace JsonField {

std::optional<QString> text(const QJsonObject &object, const QString &key);
// A whole number that fits an int; 2.0 counts, 2.5 does not.
std::optional<int> integer(const QJsonObject &object, const QString &key);
std::optional<bool> boolean(const QJsonObject &object, const QString &key);

} // namespace JsonField
