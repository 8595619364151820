#!/usr/bin/python3
# A small GTK window for the tests of the front application: argv[1] is its title, argv[2] the
# program name its application gives itself, argv[3] the major version of GTK to draw it with
# (3 when not given). It prints "shown" once mapped.
import sys

import gi

toolkit = sys.argv[3] if len(sys.argv) > 3 else "3"
gi.require_version("Gtk", f"{toolkit}.0")
from gi.repository import GLib, Gtk  # noqa: E402

GLib.set_prgname(sys.argv[2])
window = Gtk.Window(title=sys.argv[1])
window.set_default_size(400, 300)
loop = GLib.MainLoop()
if toolkit == "3":
    window.add(Gtk.Entry())
    window.show_all()
else:
    window.set_child(Gtk.Entry())
    window.present()
window.connect("destroy", lambda *_: loop.quit())


def shown(*_):
    print("shown", flush=True)
    return False


GLib.timeout_add(300, shown)
loop.run()
