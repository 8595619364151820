#pragma once

#include "core/QuitPolicy.h"

// The application's windows as the model needs them, whatever shows them.
class Windows
{
public:
    virtual ~Windows() = default;

    // Brings every visible window that can become the main window to the front.
    virtual void raise() = 0;
    // Closes every visible window that can become the main window; the application stays in the
    // tray, and a recording's indicator with it.
    virtual void closeAll() = 0;
    // Asks whether to keep Velko AI running; true for the first button. Modal.
    virtual bool askToKeepRunning(const QuitPolicy::Question &question) = 0;
};
