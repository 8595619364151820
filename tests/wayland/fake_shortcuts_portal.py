#!/usr/bin/python3
# A desktop portal that offers only global shortcuts, for the tests of the client's D-Bus side
# (no wlroots desktop has a backend for them). It prints "ready", then one line per event:
# "bound ID TRIGGER (DESCRIPTION)" and "closed". It describes a bound trigger as
# "TRIGGER, as the test portal writes it". On stdin, "activate ID" presses a bound shortcut of the
# session, "activate-other ID" presses it for a session that is not the client's, "change ID
# WORDS" says the user gave it the keys WORDS and "drop ID" that the user took its keys away.
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """<node>
<interface name="org.freedesktop.portal.GlobalShortcuts">
  <method name="CreateSession">
    <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
  <method name="BindShortcuts">
    <arg type="o" direction="in"/><arg type="a(sa{sv})" direction="in"/>
    <arg type="s" direction="in"/><arg type="a{sv}" direction="in"/>
    <arg type="o" direction="out"/></method>
  <property name="version" type="u" access="read"/>
  <signal name="Activated">
    <arg type="o"/><arg type="s"/><arg type="t"/><arg type="a{sv}"/></signal>
  <signal name="ShortcutsChanged">
    <arg type="o"/><arg type="a(sa{sv})"/></signal>
</interface>
<interface name="org.freedesktop.portal.Session"><method name="Close"/></interface>
</node>"""
PATH = "/org/freedesktop/portal/desktop"
node = Gio.DBusNodeInfo.new_for_xml(XML)
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
session = {"path": None, "registration": None}


def say(line):
    print(line, flush=True)


def respond(sender, token, results):
    path = "%s/request/%s/%s" % (PATH, sender[1:].replace(".", "_"), token)
    bus.emit_signal(sender, path, "org.freedesktop.portal.Request", "Response",
                    GLib.Variant("(ua{sv})", (0, results)))
    return path


def on_session_call(connection, sender, path, interface, method, params, invocation):
    if method == "Close":
        bus.unregister_object(session["registration"])
        session["path"] = None
        say("closed")
    invocation.return_value(None)


def on_call(connection, sender, path, interface, method, params, invocation):
    if method == "CreateSession":
        options = params.unpack()[0]
        session["path"] = "%s/session/%s/%s" % (PATH, sender[1:].replace(".", "_"),
                                               options["session_handle_token"])
        session["registration"] = bus.register_object(session["path"], node.interfaces[1],
                                                      on_session_call, None, None)
        request = "%s/request/%s/%s" % (PATH, sender[1:].replace(".", "_"),
                                        options["handle_token"])
        invocation.return_value(GLib.Variant("(o)", (request,)))
        respond(sender, options["handle_token"],
                {"session_handle": GLib.Variant("s", session["path"])})
    elif method == "BindShortcuts":
        handle, shortcuts, _parent, options = params.unpack()
        bound = []
        for shortcut_id, properties in shortcuts:
            trigger = properties.get("preferred_trigger", "")
            say("bound %s %s (%s)" % (shortcut_id, trigger, properties.get("description", "")))
            bound.append((shortcut_id, {
                "description": GLib.Variant("s", properties.get("description", "")),
                "trigger_description": GLib.Variant("s", trigger + ", as the test portal writes it"),
            }))
        request = "%s/request/%s/%s" % (PATH, sender[1:].replace(".", "_"),
                                        options["handle_token"])
        invocation.return_value(GLib.Variant("(o)", (request,)))
        respond(sender, options["handle_token"], {"shortcuts": GLib.Variant("a(sa{sv})", bound)})


def on_property(connection, sender, path, interface, name):
    return GLib.Variant("u", 1)


def on_stdin(channel, condition):
    line = channel.readline()
    if not line:
        loop.quit()
        return False
    command, shortcut_id, *words = line.split()
    if command in ("change", "drop"):
        changed = [(shortcut_id, {"trigger_description": GLib.Variant("s", " ".join(words))})]
        if session["path"]:
            bus.emit_signal(None, PATH, "org.freedesktop.portal.GlobalShortcuts", "ShortcutsChanged",
                            GLib.Variant("(oa(sa{sv}))",
                                         (session["path"], changed if command == "change" else [])))
        return True
    target = session["path"] if command == "activate" else PATH + "/session/1_0/other"
    if target:
        bus.emit_signal(None, PATH, "org.freedesktop.portal.GlobalShortcuts", "Activated",
                        GLib.Variant("(osta{sv})", (target, shortcut_id, 0, {})))
    return True


bus.register_object(PATH, node.interfaces[0], on_call, on_property, None)


def on_name(*_):
    say("ready")


Gio.bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop",
                               Gio.BusNameOwnerFlags.NONE, on_name, None)
loop = GLib.MainLoop()
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.IO_IN | GLib.IO_HUP, on_stdin)
loop.run()
