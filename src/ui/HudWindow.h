#pragma once

#include "ui/HudPanel.h"
#include "ui/RecordingHud.h"

#include <QPointer>

// The recording indicator in a panel at the top right of the primary screen's free area.
class HudWindow : public RecordingHud
{
public:
    HudWindow();
    ~HudWindow() override;

    HudWindow(const HudWindow &) = delete;
    HudWindow &operator=(const HudWindow &) = delete;

    void show(PipelineClient *client, std::function<void()> onStop) override;
    void hide() override;

    HudPanel *panel() const { return m_panel; }

private:
    QPointer<HudPanel> m_panel;
};
