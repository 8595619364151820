#include "ui/HudWindow.h"

#include "ui/HudPanel.h"

#include <QGuiApplication>
#include <QScreen>

namespace {

// From the top-right corner of the free area.
constexpr int margin = 20;

} // namespace

HudWindow::HudWindow() = default;

HudWindow::~HudWindow()
{
    delete m_panel;
}

void HudWindow::show(PipelineClient *client, std::function<void()> onStop)
{
    if (m_panel)
        return;
    auto *panel = new HudPanel(client, std::move(onStop));
    m_panel = panel;
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        panel->move(area.x() + area.width() - HudPanel::size.width() - margin, area.y() + margin);
    }
    panel->show();
}

void HudWindow::hide()
{
    if (!m_panel)
        return;
    m_panel->hide();
    m_panel->deleteLater();
    m_panel = nullptr;
}
