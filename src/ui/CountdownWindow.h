#pragma once

#include "ui/Countdown.h"
#include "ui/CountdownPanel.h"

#include <QPointer>

// The countdown in a click-through panel centred on the primary screen: 3, 2, 1, 0.9 s each,
// then it closes by itself.
class CountdownWindow : public Countdown
{
public:
    CountdownWindow() = default;
    ~CountdownWindow() override;

    CountdownWindow(const CountdownWindow &) = delete;
    CountdownWindow &operator=(const CountdownWindow &) = delete;

    void run() override;
    void cancel() override;

    CountdownPanel *panel() const { return m_panel; }

private:
    QPointer<CountdownPanel> m_panel;
};
