#!/usr/bin/python3
# A window on the Wayland desktop that shows one line of text in large dark letters on white,
# for the tests of screen casts: argv[1] is the text, argv[2] the letters' size in pixels (34 when
# absent). It prints "shown" once drawn.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

text = sys.argv[1]
size = int(sys.argv[2]) if len(sys.argv) > 2 else 34
window = Gtk.Window(title="Velko test window")
window.set_default_size(1280, 720)
# Over the whole monitor, whichever its size and wherever the desktop would place a window, with
# no title bar of dark letters.
window.set_decorated(False)
window.maximize()
css = Gtk.CssProvider()
css.load_from_data(
    b"window { background: white; } label { color: #101010; font: %dpx monospace; }" % size)
Gtk.StyleContext.add_provider_for_screen(window.get_screen(), css,
                                         Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
label = Gtk.Label(label=text)
label.set_vexpand(True)
box.pack_start(label, True, True, 0)
window.add(box)
window.connect("destroy", Gtk.main_quit)
window.show_all()


def drawn(*_):
    print("shown", flush=True)
    return False


GLib.timeout_add(300, drawn)
Gtk.main()
