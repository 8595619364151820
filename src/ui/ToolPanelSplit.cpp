/*
 * Lays the pipeline page and the tool panel side by side, showing the handle and panel only while
 * the panel is open. Each panel change and each resize works out the panel's width again from the
 * stored setting, clamped to what the split allows. Dragging sets the width live, and the final
 * width is written to the settings.
 */
#include "ui/ToolPanelSplit.h"

#include "core/Settings.h"
#include "ui/SplitHandle.h"
#include "ui/ToolPanel.h"
#include "ui/ToolPanelView.h"

#include <QHBoxLayout>
#include <QHideEvent>
#include <QSettings>

namespace {

int storedWidth()
{
    // A missing or non-numeric setting falls back to 540.
    bool ok = false;
    const int width = QSettings().value(Settings::signInPanelWidth).toInt(&ok);
    return ok ? width : ToolPanelSplit::defaultWidth;
}

} // namespace

ToolPanelSplit::ToolPanelSplit(QWidget *page, ToolPanel &panel, QWidget *parent)
    : QWidget(parent)
    , m_panel(panel)
    , m_page(page)
    , m_handle(new SplitHandle)
    , m_view(new ToolPanelView(panel))
{
    setObjectName(QStringLiteral("split"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(page, 1);
    row->addWidget(m_handle);
    row->addWidget(m_view);

    connect(m_handle, &SplitHandle::widthChanged, this,
            [this](int width) { m_view->setFixedWidth(width); });
    connect(m_handle, &SplitHandle::dragFinished, this,
            [](int width) { QSettings().setValue(Settings::signInPanelWidth, width); });
    connect(&panel, &ToolPanel::changed, this, &ToolPanelSplit::follow);
    follow();
}

int ToolPanelSplit::widest(int available)
{
    // For example, a 1200-wide split allows 1200 − 560 − the handle's thickness, but never less
    // than 380, even when that squeezes the page.
    return std::max(narrowest, available - pageNarrowest - SplitHandle::thickness);
}

int ToolPanelSplit::panelWidth() const
{
    // Because widest() never returns less than narrowest, std::clamp always gets a valid range.
    // For example, a stored 900 where the widest allowed is 600 gives 600.
    return std::clamp(storedWidth(), narrowest, widest(width()));
}

void ToolPanelSplit::follow()
{
    const bool open = m_panel.isOpen();
    // The minimum size grows while the panel is open, leaving room for the page, the handle and
    // the narrowest panel.
    setMinimumSize(open ? openMinimum : closedMinimum);
    if (open)
        layoutPanel();
    m_handle->setVisible(open);
    m_view->setVisible(open);
}

void ToolPanelSplit::layoutPanel()
{
    const int width = panelWidth();
    // The handle's drag range is recomputed here, so it follows every resize.
    m_handle->setRange(narrowest, widest(this->width()));
    m_handle->setWidth(width);
    m_view->setFixedWidth(width);
}

void ToolPanelSplit::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutPanel();
}

void ToolPanelSplit::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // A minimised window hides its widgets too, but the user has not left the sign-in.
    if (!event->spontaneous() && m_panel.isOpen())
        m_panel.close(false);
}
