/*
 * Returns a field only when its JSON type matches; numbers arrive as doubles, so integer also
 * demands a whole value in int range.
 */
#include "core/JsonField.h"

#include <QJsonValue>

#include <cmath>
#include <limits>

namespace JsonField {

std::optional<QString> text(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    return value.isString() ? std::optional(value.toString()) : std::nullopt;
}

std::optional<int> integer(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // Rejected rather than truncated or wrapped: 2.5 and 3e9 give nothing, -7.0 gives -7.
    if (number != std::floor(number) || number < std::numeric_limits<int>::min() ||
        number > std::numeric_limits<int>::max())
        return std::nullopt;
    return int(number);
}

std::optional<bool> boolean(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    return value.isBool() ? std::optional(value.toBool()) : std::nullopt;
}

} // namespace JsonField
