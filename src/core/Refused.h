#pragma once

#include <QString>

#include <stdexcept>

namespace PageBridge {

// A refusal of something the user asked for, shown as it stands: `why` is a full sentence, and
// also the error's description.
class Refused : public std::runtime_error
{
public:
    explicit Refused(const QString &reason)
        : std::runtime_error(reason.toStdString())
        , why(reason)
    { }

    const QString why;
};

} // namespace PageBridge
