#include "ui/CountdownWindow.h"

#include "ui/CountdownPanel.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

namespace {

constexpr int stepMs = 900;

} // namespace

CountdownWindow::~CountdownWindow()
{
    delete m_panel;
}

void CountdownWindow::run()
{
    cancel();
    auto *panel = new CountdownPanel;
    m_panel = panel;
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        panel->move(area.x() + (area.width() - CountdownPanel::size.width()) / 2,
                    area.y() + (area.height() - CountdownPanel::size.height()) / 2);
    }
    panel->setNumber(3);
    panel->show();
    // The timers belong to the panel: cancelling deletes them with it.
    for (const int number : {2, 1})
        QTimer::singleShot((3 - number) * stepMs, Qt::PreciseTimer, panel,
                           [panel, number] { panel->setNumber(number); });
    // A coarse timer of this length may fire well before its time.
    QTimer::singleShot(3 * stepMs, Qt::PreciseTimer, panel, [this] { cancel(); });
}

void CountdownWindow::cancel()
{
    if (!m_panel)
        return;
    m_panel->hide();
    // It may be one of its own timers that asks.
    m_panel->deleteLater();
    m_panel = nullptr;
}
