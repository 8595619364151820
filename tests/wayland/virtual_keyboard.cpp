// A keyboard for the test desktop, which has no input devices: without one the compositor gives
// no window the keyboard focus, and toolkits then call none of their windows active. Connects to
// $WAYLAND_DISPLAY, adds a virtual keyboard with a US layout to the seat, prints "ready" and stays
// until the compositor goes away. Declares the few parts of libwayland-client it uses, whose
// headers this computer need not have.

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

extern "C" {

// Builds by hand the interface tables that libwayland-client needs to marshal the virtual keyboard
// protocol, then runs one fixed sequence in main: get the registry, let global bind a seat and the
// manager during the first roundtrip, create the keyboard on that seat, hand over the keymap
// through a memory file, and confirm with a second roundtrip. Globals is the only state that the
// registry callback shares with main. Requests are sent by opcode, so each opcode must match the
// position of its message in the arrays below.
struct wl_proxy;
struct wl_display;

struct wl_message
{
    const char *name;
    const char *signature;
    const struct wl_interface **types;
};

struct wl_interface
{
    const char *name;
    int version;
    int method_count;
    const wl_message *methods;
    int event_count;
    const wl_message *events;
};

extern const wl_interface wl_registry_interface;
extern const wl_interface wl_seat_interface;

wl_display *wl_display_connect(const char *name);
int wl_display_roundtrip(wl_display *display);
int wl_display_dispatch(wl_display *display);
wl_proxy *wl_proxy_marshal_flags(wl_proxy *proxy, uint32_t opcode, const wl_interface *interface,
                                 uint32_t version, uint32_t flags, ...);
int wl_proxy_add_listener(wl_proxy *proxy, void (**implementation)(), void *data);
}

namespace {

// One null per argument, enough for the longest signature here (five arguments); a null entry
// marks an argument that is not an object.
const wl_interface *noTypes[] = {nullptr, nullptr, nullptr, nullptr, nullptr};
// Declared ahead so that createTypes can point at it before its definition.
extern const wl_interface keyboardInterface;
// Ordered like the "on" signature: the seat argument, then the new keyboard object.
const wl_interface *createTypes[] = {&wl_seat_interface, &keyboardInterface};

// Array order gives the opcodes; main sends only keymap, opcode 0.
const wl_message keyboardRequests[] = {
    {"keymap", "uhu", noTypes},
    {"key", "uuu", noTypes},
    {"modifiers", "uuuuu", noTypes},
};
// No events, so the keyboard proxy never needs a listener.
const wl_interface keyboardInterface = {"zwp_virtual_keyboard_v1", 1, 3,
                                        keyboardRequests,          0, nullptr};
const wl_message managerRequests[] = {{"create_virtual_keyboard", "on", createTypes}};
const wl_interface managerInterface = {
    "zwp_virtual_keyboard_manager_v1", 1, 1, managerRequests, 0, nullptr};

// sizeof counts the closing NUL, so the size sent to the compositor includes it.
constexpr char Keymap[] = "xkb_keymap {\n"
                          "  xkb_keycodes { include \"evdev+aliases(qwerty)\" };\n"
                          "  xkb_types { include \"complete\" };\n"
                          "  xkb_compat { include \"complete\" };\n"
                          "  xkb_symbols { include \"pc+us+inet(evdev)\" };\n"
                          "};\n";

struct Globals
{
    wl_proxy *registry = nullptr;
    wl_proxy *seat = nullptr;
    wl_proxy *manager = nullptr;
};

// Binds with registry opcode 0 at version 1; the arguments follow the bind request's layout, with
// the null as the placeholder for the new id. Only the first seat is bound.
void global(void *data, wl_proxy *registry, uint32_t name, const char *interface, uint32_t)
{
    auto *globals = static_cast<Globals *>(data);
    const wl_interface *wanted = nullptr;
    wl_proxy **into = nullptr;
    if (std::strcmp(interface, "wl_seat") == 0 && !globals->seat) {
        wanted = &wl_seat_interface;
        into = &globals->seat;
    } else if (std::strcmp(interface, managerInterface.name) == 0) {
        wanted = &managerInterface;
        into = &globals->manager;
    }
    if (wanted)
        *into = wl_proxy_marshal_flags(registry, 0, wanted, 1, 0, name, wanted->name, 1u, nullptr);
}

// Ignores removals, but the listener array still needs this second slot.
void globalRemove(void *, wl_proxy *, uint32_t)
{ }

} // namespace

int main()
{
    wl_display *display = wl_display_connect(nullptr);
    if (!display) {
        std::fprintf(stderr, "virtual_keyboard: no Wayland display\n");
        return 1;
    }
    Globals globals;
    // Opcode 1 on the display is get_registry; the null stands for the new registry's id.
    globals.registry = wl_proxy_marshal_flags(reinterpret_cast<wl_proxy *>(display), 1,
                                              &wl_registry_interface, 1, 0, nullptr);
    // Order must match the registry's events: global, then global_remove.
    void (*listener[])() = {reinterpret_cast<void (*)()>(&global),
                            reinterpret_cast<void (*)()>(&globalRemove)};
    wl_proxy_add_listener(globals.registry, listener, &globals);
    // The globals announced so far arrive within this roundtrip, so the check below can tell at
    // once whether both were found.
    wl_display_roundtrip(display);
    if (!globals.seat || !globals.manager) {
        std::fprintf(stderr, "virtual_keyboard: the compositor offers no virtual keyboards\n");
        return 1;
    }
    wl_proxy *keyboard =
        wl_proxy_marshal_flags(globals.manager, 0, &keyboardInterface, 1, 0, globals.seat, nullptr);
    const int fd = memfd_create("velko-keymap", MFD_CLOEXEC);
    if (fd < 0 || write(fd, Keymap, sizeof Keymap) != ssize_t(sizeof Keymap)) {
        std::fprintf(stderr, "virtual_keyboard: cannot write the keymap\n");
        return 1;
    }
    // Format 1: an XKB keymap in text.
    wl_proxy_marshal_flags(keyboard, 0, nullptr, 1, 0, 1u, fd, uint32_t(sizeof Keymap));
    close(fd);
    // Makes the compositor process the create and keymap requests; a protocol error shows up here
    // as a negative result.
    if (wl_display_roundtrip(display) < 0) {
        std::fprintf(stderr, "virtual_keyboard: the compositor refused the keyboard\n");
        return 1;
    }
    // Printed only after that confirmation, so whatever waits for "ready" knows that the keyboard
    // exists.
    std::printf("ready\n");
    std::fflush(stdout);
    // Runs until dispatch fails, such as when the compositor closes the connection.
    while (wl_display_dispatch(display) >= 0) { }
    return 0;
}
