#pragma once

#include <QString>

class QMessageBox;

// The answer to the user's check for updates, in a dialog of its own.
namespace UpdateMessage {

// A dialog that shows `message`, as a warning when the update failed, and deletes itself once
// closed. Not shown yet.
QMessageBox *create(const QString &message, bool failed);

} // namespace UpdateMessage
