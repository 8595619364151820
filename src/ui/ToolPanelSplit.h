#pragma once

#include <QPointer>
#include <QWidget>

class SplitHandle;
class ToolPanel;
class ToolPanelView;

// The pipeline's page with the tool panel at its right edge while the panel is open. The user
// sizes the panel by dragging the handle between them; its width is kept in the settings
// ("signInPanelWidth") across launches and always leaves the page at least 560 wide. When the
// split goes away (its window closes), the panel closes and a waiting sign-in is answered.
class ToolPanelSplit : public QWidget
{
    Q_OBJECT

public:
    static constexpr int defaultWidth = 540;
    static constexpr int narrowest = 380;
    static constexpr int pageNarrowest = 560;
    static constexpr QSize closedMinimum {900, 600};
    static constexpr QSize openMinimum {pageNarrowest + 7 + narrowest, 600};

    ToolPanelSplit(QWidget *page, ToolPanel &panel, QWidget *parent = nullptr);

    // The panel's width: the stored one within what the split's width allows.
    int panelWidth() const;
    // The widest the panel may be in a split `available` wide.
    static int widest(int available);

protected:
    void hideEvent(QHideEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void follow();
    void layoutPanel();

    ToolPanel &m_panel;
    QPointer<QWidget> m_page;
    SplitHandle *m_handle;
    ToolPanelView *m_view;
};
