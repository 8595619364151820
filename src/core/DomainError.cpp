/*
 * Wraps an errno in the POSIX domain, its message being `what`, a colon and the system's text for
 * it.
 */
#include "core/DomainError.h"

#include <system_error>

DomainError DomainError::posix(const QString &what, int error)
{
    return DomainError(QStringLiteral("POSIX"), error,
                       what + QStringLiteral(": ") +
                           QString::fromStdString(std::generic_category().message(error)));
}
