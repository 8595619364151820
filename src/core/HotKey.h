#pragma once

#include "platform/GlobalShortcut.h"

#include <Qt>

#include <functional>
#include <memory>

// One system-wide keyboard shortcut that runs an action whichever application is in front.
// Create it on the main thread: the action runs there. Destruction releases the shortcut. When
// another application holds the combination, it silently does nothing and binds no keys.
class HotKey
{
public:
    // `onBound` runs when the bound keys change after creation (a desktop that answers later,
    // or whose user chose other keys).
    HotKey(Qt::Key key, Qt::KeyboardModifiers modifiers, const ShortcutPurpose &purpose,
           std::function<void()> action, std::function<void()> onBound = {});
    ~HotKey();

    HotKey(const HotKey &) = delete;
    HotKey &operator=(const HotKey &) = delete;

    // The keys that run the action, as the desktop describes them; empty while none do.
    QString boundKeys() const { return m_shortcut ? m_shortcut->boundKeys() : QString(); }
    bool registered() const { return !boundKeys().isEmpty(); }

private:
    std::function<void()> m_action;
    std::unique_ptr<GlobalShortcut> m_shortcut;
};
