#pragma once

#include "ui/RecordingHud.h"

#include <QPointer>

#include <memory>

class HotKey;
#include "ui/HudPanel.h"

// The recording indicator in a panel at the top right of the primary screen's free area. Its
// Ctrl+. is held system-wide while it shows: the panel never has the keyboard.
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
    std::unique_ptr<HotKey> m_stopKey;
};
