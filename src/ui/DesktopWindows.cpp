#include "ui/DesktopWindows.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

namespace {

// The shown windows that can become the main window: not the floating ones that never take the
// keyboard, such as the recording indicator, which stays while a recording runs.
QList<QWidget *> shownWindows()
{
    QList<QWidget *> shown;
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return shown;
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (window->isVisible() && window->isWindow() &&
            !window->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus))
            shown.append(window);
    }
    return shown;
}

} // namespace

void DesktopWindows::raise()
{
    for (QWidget *window : shownWindows()) {
        window->raise();
        window->activateWindow();
    }
}

void DesktopWindows::closeAll()
{
    for (QWidget *window : shownWindows())
        window->close();
}

bool DesktopWindows::askToKeepRunning(const QuitPolicy::Question &question)
{
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return false;
    QMessageBox box;
    box.setWindowTitle(QStringLiteral("Velko AI"));
    box.setIcon(QMessageBox::Warning);
    box.setText(question.message);
    box.setInformativeText(question.informative);
    QPushButton *keep = box.addButton(question.keepButton, QMessageBox::RejectRole);
    box.addButton(question.quitButton, QMessageBox::AcceptRole);
    box.setDefaultButton(keep);
    box.exec();
    return box.clickedButton() == keep;
}
