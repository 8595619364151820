/*
 * Builds the dialog that answers a manual update check: a warning icon for a failure, an
 * information icon otherwise, and Qt deletes it when the user closes it.
 */
#include "ui/UpdateMessage.h"

#include <QMessageBox>

namespace UpdateMessage {

QMessageBox *create(const QString &message, bool failed)
{
    auto *box = new QMessageBox(failed ? QMessageBox::Warning : QMessageBox::Information,
                                QStringLiteral("Velko AI"), message);
    box->setAttribute(Qt::WA_DeleteOnClose);
    return box;
}

} // namespace UpdateMessage
