#!/usr/bin/python3
# Presses and releases keys on a KWin desktop (WAYLAND_DISPLAY) through its fake-input interface,
# as a keyboard would: "press CODE..." and "release CODE..." in the order given, CODE being the
# key's evdev code (KEY_LEFTCTRL 29, ...). Returns once KWin has handled them all. Speaks the
# Wayland wire protocol itself: no client library of it is installed here.
import os
import socket
import struct
import sys


class Wayland:
    def __init__(self):
        path = os.environ["WAYLAND_DISPLAY"]
        if not path.startswith("/"):
            path = os.path.join(os.environ["XDG_RUNTIME_DIR"], path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.next_id = 2
        self.buffer = b""

    def new_id(self):
        self.next_id += 1
        return self.next_id - 1

    def send(self, obj, opcode, *args):
        body = b""
        for arg in args:
            if isinstance(arg, str):
                data = arg.encode() + b"\0"
                body += struct.pack("=I", len(data)) + data + b"\0" * (-len(data) % 4)
            else:
                body += struct.pack("=I", arg)
        self.sock.sendall(struct.pack("=II", obj, (8 + len(body)) << 16 | opcode) + body)

    def events(self):
        while True:
            while len(self.buffer) >= 8:
                obj, word = struct.unpack_from("=II", self.buffer)
                size = word >> 16
                if len(self.buffer) < size:
                    break
                body, self.buffer = self.buffer[8:size], self.buffer[size:]
                yield obj, word & 0xFFFF, body
            chunk = self.sock.recv(65536)
            if not chunk:
                raise SystemExit("kwin_fake_keys: the compositor closed the connection")
            self.buffer += chunk

    def roundtrip(self, on_event=lambda *_: None):
        callback = self.new_id()
        self.send(1, 0, callback)  # wl_display.sync
        for obj, opcode, body in self.events():
            if obj == callback:
                return
            if obj == 1 and opcode == 0:
                raise SystemExit("kwin_fake_keys: protocol error %r" % body)
            on_event(obj, opcode, body)


def string_at(body, offset):
    (length,) = struct.unpack_from("=I", body, offset)
    text = body[offset + 4:offset + 4 + length - 1].decode()
    return text, offset + 4 + length + (-length % 4)


def main():
    wayland = Wayland()
    registry = wayland.new_id()
    wayland.send(1, 1, registry)  # wl_display.get_registry
    found = {}

    def on_global(obj, opcode, body):
        if obj == registry and opcode == 0:
            (name,) = struct.unpack_from("=I", body)
            interface, offset = string_at(body, 4)
            (version,) = struct.unpack_from("=I", body, offset)
            found[interface] = (name, version)

    wayland.roundtrip(on_global)
    if "org_kde_kwin_fake_input" not in found:
        raise SystemExit("kwin_fake_keys: the compositor offers no fake input: %s" % sorted(found))
    name, version = found["org_kde_kwin_fake_input"]
    if version < 4:
        raise SystemExit("kwin_fake_keys: fake input version %d has no keys" % version)
    fake = wayland.new_id()
    wayland.send(registry, 0, name, "org_kde_kwin_fake_input", 4, fake)  # wl_registry.bind
    wayland.send(fake, 0, "Velko tests", "presses the record shortcut")  # authenticate
    state = None
    for word in sys.argv[1:]:
        if word in ("press", "release"):
            state = 1 if word == "press" else 0
            continue
        wayland.send(fake, 10, int(word), state)  # keyboard_key
    wayland.roundtrip()


main()
