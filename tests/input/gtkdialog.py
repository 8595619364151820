#!/usr/bin/python3
# A GTK 3 sign-in dialog for the tests of clicks: a user name field, a password field, Cancel
# and OK. Once shown and active it prints one JSON line with the root-window rectangle of each
# control and its process id; when a button closes it, it prints {"response": "ok"|"cancel"}.
#
# --hold-on password|ok SECONDS: when the password field gets the focus, or after OK, the dialog
# holds its main loop for that long, as one that looks up a saved password or checks the one
# given synchronously does; meanwhile it answers nobody, accessibility included.
import json
import os
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

title = sys.argv[sys.argv.index("--title") + 1] if "--title" in sys.argv else "Sign In"
hold_on, hold = None, 0.0
if "--hold-on" in sys.argv:
    at = sys.argv.index("--hold-on")
    hold_on, hold = sys.argv[at + 1], float(sys.argv[at + 2])

dialog = Gtk.Dialog(title=title)
dialog.set_default_size(360, 200)
# On the right, clear of the other test window in the middle of the screen.
dialog.move(1300, 300)
cancel = dialog.add_button("Cancel", Gtk.ResponseType.CANCEL)
ok = dialog.add_button("OK", Gtk.ResponseType.OK)
user = Gtk.Entry()
user.set_placeholder_text("User name")
password = Gtk.Entry()
password.set_visibility(False)
box = dialog.get_content_area()
box.set_spacing(12)
box.set_border_width(12)
box.pack_start(user, False, False, 0)
box.pack_start(password, False, False, 0)
dialog.show_all()


def hold_main_loop():
    time.sleep(hold)
    return False


if hold_on == "password":
    password.connect("focus-in-event",
                     lambda *_: GLib.idle_add(hold_main_loop) and False)


def rect(widget):
    x, y = widget.translate_coordinates(dialog, 0, 0)
    _, left, top = dialog.get_window().get_origin()
    allocation = widget.get_allocation()
    return {"x": left + x, "y": top + y, "w": allocation.width, "h": allocation.height}


def report():
    if not dialog.is_active():
        return True
    controls = {name: rect(widget) for name, widget in
                (("user", user), ("password", password), ("ok", ok), ("cancel", cancel))}
    controls["pid"] = os.getpid()
    print(json.dumps(controls), flush=True)
    return False


GLib.timeout_add(50, report)
response = dialog.run()
if hold_on == "ok" and response == Gtk.ResponseType.OK:
    hold_main_loop()
names = {Gtk.ResponseType.OK: "ok", Gtk.ResponseType.CANCEL: "cancel"}
print(json.dumps({"response": names.get(response, "closed")}), flush=True)
