#pragma once

#include "ui/Windows.h"

// The top-level widgets of this process and a warning dialog for the question. Without a widget
// application (the self-test) there is nothing to raise or close, and nobody to ask.
class DesktopWindows : public Windows
{
public:
    void raise() override;
    void closeAll() override;
    bool askToKeepRunning(const QuitPolicy::Question &question) override;
};
