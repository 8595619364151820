/*
 * Routes the shortcut's callback through the stored action, which may be empty; the callback
 * captures this, so the shortcut is owned here.
 */
#include "core/HotKey.h"

HotKey::HotKey(Qt::Key key, Qt::KeyboardModifiers modifiers, const ShortcutPurpose &purpose,
               std::function<void()> action, std::function<void()> onBound)
    : m_action(std::move(action))
    , m_shortcut(GlobalShortcut::create(
          key, modifiers, purpose,
          [this] {
              if (m_action)
                  m_action();
          },
          std::move(onBound)))
{ }

HotKey::~HotKey() = default;
