#pragma once

#include <QString>

class AppModel;

// Quits and starts this program again, for settings that only a new process picks up.
namespace Relaunch {

// Starts a watcher that waits for this process to end and then runs `executable` (by default
// this one) with the same arguments, then quits through the model.
void now(AppModel &model, const QString &executable = {});

} // namespace Relaunch
