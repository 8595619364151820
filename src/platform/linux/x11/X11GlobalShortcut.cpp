#include "platform/linux/x11/X11GlobalShortcut.h"

#include "platform/linux/wayland/PortalGlobalShortcut.h"

#include <X11/keysym.h>
#include <xcb/xcb_keysyms.h>

#include <algorithm>
#include <cstdlib>

namespace {

// Caps Lock and Num Lock (Mod2 on every common layout) must not keep the shortcut from firing.
constexpr uint16_t LockVariants[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2,
                                     XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};

xcb_keysym_t keysymFor(Qt::Key key)
{
    // Qt's codes of the printable Latin-1 keys are their key symbols, letters being the small
    // ones there.
    if (key >= Qt::Key_Space && key <= Qt::Key_ydiaeresis)
        return QChar(key).toLower().unicode();
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24)
        return XK_F1 + (key - Qt::Key_F1);
    return 0;
}

uint16_t maskFor(Qt::KeyboardModifiers modifiers)
{
    uint16_t mask = 0;
    if (modifiers & Qt::ShiftModifier)
        mask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & Qt::ControlModifier)
        mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & Qt::AltModifier)
        mask |= XCB_MOD_MASK_1;
    // Super, which stands in for Command.
    if (modifiers & Qt::MetaModifier)
        mask |= XCB_MOD_MASK_4;
    return mask;
}

} // namespace

std::unique_ptr<GlobalShortcut> GlobalShortcut::create(Qt::Key key, Qt::KeyboardModifiers modifiers,
                                                       const ShortcutPurpose &purpose,
                                                       std::function<void()> onPressed,
                                                       std::function<void()> onBound)
{
    // In a Wayland session X sees keys only while one of its own windows has the focus.
    if (!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return PortalGlobalShortcut::create(key, modifiers, purpose, std::move(onPressed),
                                            std::move(onBound));
    // A grab is answered at once: the keys it binds never change later.
    auto shortcut = std::make_unique<X11GlobalShortcut>(modifiers | key, std::move(onPressed));
    if (!shortcut->ok())
        return {};
    return shortcut;
}

X11GlobalShortcut::X11GlobalShortcut(QKeyCombination keys, std::function<void()> onPressed)
    : m_keys(keys)
    , m_modifiers(maskFor(keys.keyboardModifiers()))
    , m_onPressed(std::move(onPressed))
{
    const xcb_keysym_t keysym = keysymFor(keys.key());
    if (!keysym || !m_x.ok())
        return;
    xcb_connection_t *c = m_x.connection();

    xcb_key_symbols_t *symbols = xcb_key_symbols_alloc(c);
    if (xcb_keycode_t *codes = xcb_key_symbols_get_keycode(symbols, keysym)) {
        for (xcb_keycode_t *code = codes; *code != XCB_NO_SYMBOL; ++code)
            m_keycodes.push_back(*code);
        std::free(codes);
    }
    xcb_key_symbols_free(symbols);
    std::vector<xcb_void_cookie_t> grabs;
    for (xcb_keycode_t code : m_keycodes) {
        for (uint16_t lock : LockVariants)
            grabs.push_back(xcb_grab_key_checked(c, 1, m_x.root(), m_modifiers | lock, code,
                                                 XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    bool held = !grabs.empty();
    // Another client holding the combination answers with an access error.
    for (const xcb_void_cookie_t grab : grabs) {
        if (xcb_generic_error_t *error = xcb_request_check(c, grab)) {
            held = false;
            std::free(error);
        }
    }
    if (!held) {
        ungrab();
        m_keycodes.clear();
    }
    m_notifier =
        std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(c), QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(),
                     [this] { onReadable(); });
}

X11GlobalShortcut::~X11GlobalShortcut()
{
    m_notifier.reset();
    if (!m_x.ok())
        return;
    ungrab();
    xcb_connection_t *c = m_x.connection();
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

void X11GlobalShortcut::ungrab()
{
    // Ungrabbing a combination another client holds leaves that client's grab alone.
    for (xcb_keycode_t code : m_keycodes) {
        for (uint16_t lock : LockVariants)
            xcb_ungrab_key(m_x.connection(), code, m_x.root(), m_modifiers | lock);
    }
    xcb_flush(m_x.connection());
}

QString X11GlobalShortcut::boundKeys() const
{
    return m_keycodes.empty() ? QString() : describe(m_keys);
}

void X11GlobalShortcut::onReadable()
{
    while (xcb_generic_event_t *event = xcb_poll_for_event(m_x.connection())) {
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
            const auto *key = reinterpret_cast<xcb_key_press_event_t *>(event);
            const bool ours =
                std::find(m_keycodes.begin(), m_keycodes.end(), key->detail) != m_keycodes.end();
            if (ours && type == XCB_KEY_RELEASE) {
                m_down = false;
                m_releasedAt = key->time;
            } else if (ours) {
                // Held keys repeat: as a press while down, or as a release and a press sharing
                // one time stamp. Only the first press counts.
                const bool repeat = m_down || key->time == m_releasedAt;
                m_down = true;
                if (!repeat)
                    m_onPressed();
            }
        }
        std::free(event);
    }
    if (!m_x.ok())
        m_notifier->setEnabled(false);
}
