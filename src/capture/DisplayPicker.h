#pragma once

#include "platform/ScreenSource.h"

// The desktop's own chooser of the monitor to record, for sources that share the screen only
// through it.
namespace DisplayPicker {

// Shows the chooser (every time with `always`, else only when no earlier choice is remembered)
// and starts sharing the chosen monitor. False when the user cancelled; throws DomainError with
// the platform's message when the chooser could not be shown.
bool pick(ScreenSource &source, bool always);

} // namespace DisplayPicker
