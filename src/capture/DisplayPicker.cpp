#include "capture/DisplayPicker.h"

#include "core/DomainError.h"

namespace DisplayPicker {

bool pick(ScreenSource &source, bool always)
{
    const ScreenSource::Choice choice = source.choose(always);
    if (choice.error)
        throw DomainError(QStringLiteral("Velko"), 2, *choice.error);
    return choice.chosen;
}

} // namespace DisplayPicker
