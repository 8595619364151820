#!/usr/bin/python3
# A small GTK window for the tests of the front application: argv[1] is its title, argv[2] the
# program name its application gives itself. It prints "shown" once mapped.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

GLib.set_prgname(sys.argv[2])
window = Gtk.Window(title=sys.argv[1])
window.set_default_size(400, 300)
window.add(Gtk.Entry())
window.connect("destroy", Gtk.main_quit)
window.show_all()


def shown(*_):
    print("shown", flush=True)
    return False


GLib.timeout_add(300, shown)
Gtk.main()
