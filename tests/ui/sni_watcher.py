#!/usr/bin/python3
"""A StatusNotifierWatcher that reports a host, on the session bus, and the host's side of the
items that register with it, driven through stdin and stdout for a test.

Every output line is one JSON object: {"ready": true} once the watcher's name is owned, then
{"registered": "busname/path"}, {"signal": name, "from": "busname/path"} as they happen, and one
{"reply": ...} or {"error": text} for each command line read:

  items                       the registered items
  properties ITEM             every property of the item's org.kde.StatusNotifierItem
  layout ITEM                 AboutToShow(0), then GetLayout(0, -1, []) of its menu, as a list
  click ITEM LABEL            Event(id, "clicked") on the menu entry with that label
  activate ITEM               Activate(0, 0), a left click on the icon

With --reader, another watcher (a real desktop's) owns the name: this one only follows it.
"""

import hashlib
import json
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPERTIES = "org.freedesktop.DBus.Properties"

INTROSPECTION = """<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
 </interface>
 <interface name="org.freedesktop.DBus.Properties">
  <method name="Get">
   <arg name="interface" type="s" direction="in"/><arg name="name" type="s" direction="in"/>
   <arg name="value" type="v" direction="out"/>
  </method>
  <method name="GetAll">
   <arg name="interface" type="s" direction="in"/>
   <arg name="values" type="a{sv}" direction="out"/>
  </method>
 </interface>
</node>"""


def say(**line):
    print(json.dumps(line), flush=True)


def plain(value):
    """D-Bus values as JSON: byte arrays as their length and digest, structures as lists."""
    if isinstance(value, dbus.Array) and value.signature == "y":
        data = bytes(value)
        return {"bytes": len(data), "md5": hashlib.md5(data).hexdigest()}
    if isinstance(value, (dbus.Array, dbus.Struct, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64, dbus.Byte)):
        return int(value)
    if isinstance(value, dbus.String) or isinstance(value, dbus.ObjectPath):
        return str(value)
    return value


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []
        bus.add_signal_receiver(self.owner_changed, "NameOwnerChanged",
                                "org.freedesktop.DBus")

    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, out_signature="s")
    def Introspect(self):
        return INTROSPECTION

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        # An item names its bus name, or only its path on the caller's connection.
        if service.startswith("/"):
            item = sender + service
        else:
            item = service + "/StatusNotifierItem"
        if item not in self.items:
            self.items.append(item)
            follow(self.bus, item)
        self.StatusNotifierItemRegistered(item)
        say(registered=item)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def properties(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.properties()[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.properties()

    def owner_changed(self, name, old, new):
        if new:
            return
        for item in [i for i in self.items if i.split("/")[0] == name]:
            self.items.remove(item)
            self.StatusNotifierItemUnregistered(item)
            say(unregistered=item)



def follow(bus, item):
    """Reports the item's signals and its menu's."""
    service, path = split(item)
    for interface in (ITEM, MENU):
        bus.add_signal_receiver(
            lambda *args, member=None, interface=interface: say(
                signal=member, interface=interface, item=item, args=plain(list(args))),
            dbus_interface=interface, bus_name=service,
            path=path if interface == ITEM else None, member_keyword="member")


def split(item):
    service, _, path = item.partition("/")
    return service, "/" + path


class Reader:
    """Follows the desktop's own watcher, which names items "busname@/path"."""

    def __init__(self, bus):
        self.bus = bus
        bus.add_signal_receiver(self.registered, "StatusNotifierItemRegistered", WATCHER)

    @property
    def items(self):
        watcher = self.bus.get_object(WATCHER, "/StatusNotifierWatcher", introspect=False)
        items = watcher.Get(WATCHER, "RegisteredStatusNotifierItems", dbus_interface=PROPERTIES)
        return [str(item).replace("@/", "/") for item in items]

    def registered(self, item):
        item = str(item).replace("@/", "/")
        follow(self.bus, item)
        say(registered=item)


class Host:
    def __init__(self, bus):
        self.bus = bus

    def item(self, name):
        service, path = split(name)
        return self.bus.get_object(service, path, introspect=False)

    def menu(self, name):
        item = self.item(name)
        path = item.Get(ITEM, "Menu", dbus_interface=PROPERTIES)
        return dbus.Interface(self.bus.get_object(split(name)[0], path, introspect=False), MENU)

    def properties(self, name):
        return plain(self.item(name).GetAll(ITEM, dbus_interface=PROPERTIES))

    def layout(self, name):
        menu = self.menu(name)
        menu.AboutToShow(0)
        revision, (_, _, children) = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
        entries = []
        for child in children:
            entry_id, properties, _ = child
            entry = plain(properties)
            entry["id"] = int(entry_id)
            entries.append(entry)
        return {"revision": int(revision), "entries": entries}

    def click(self, name, label):
        menu = self.menu(name)
        for entry in self.layout(name)["entries"]:
            if entry.get("label") == label:
                menu.Event(entry["id"], "clicked", dbus.Int32(0, variant_level=1),
                           dbus.UInt32(0))
                return entry["id"]
        raise KeyError("no entry " + label)

    def activate(self, name):
        self.item(name).Activate(0, 0, dbus_interface=ITEM)
        return True


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    host = Host(bus)
    if "--reader" in sys.argv:
        watcher = Reader(bus)
        ready = bus.name_has_owner(WATCHER)
    else:
        watcher = Watcher(bus)
        name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
        ready = name.get_name() == WATCHER
    loop = GLib.MainLoop()

    def command(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        words = line.rstrip("\n").split(" ", 2)
        try:
            if words[0] == "items":
                say(reply=watcher.items)
            elif words[0] == "properties":
                say(reply=host.properties(words[1]))
            elif words[0] == "layout":
                say(reply=host.layout(words[1]))
            elif words[0] == "click":
                say(reply=host.click(words[1], words[2]))
            elif words[0] == "activate":
                say(reply=host.activate(words[1]))
            else:
                say(error="unknown command " + words[0])
        except (dbus.DBusException, KeyError, IndexError) as error:
            say(error=str(error))
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
    say(ready=ready)
    loop.run()


if __name__ == "__main__":
    main()
