#!/usr/bin/python3
# The private test desktops (scripts/headless, scripts/headless-wayland, scripts/headless-gnome)
# end with their command: nothing they started, themselves or through their session bus, stays
# alive or keeps the command's output open, and their bus starts no portal backend but the ones
# the desktop names.
# argv[1]: the folder of the scripts (the source tree's scripts/ when absent).
import os
import re
import signal
import subprocess
import sys
import threading
import time
import unittest

SCRIPTS = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")

# What a test may do on its desktop: leave a process behind in a session of its own that holds
# the output, and ask the bus for services it starts on demand (the portal, which starts its
# backends, and the accessibility bus).
PROBE = r"""
echo "desktop=${VELKO_TEST_DESKTOP:-}"
echo "unavailable=${VELKO_WAYLAND_UNAVAILABLE:-}"
setsid sleep 300 &
dbus-send --session --print-reply --dest=org.freedesktop.portal.Desktop \
    /org/freedesktop/portal/desktop org.freedesktop.DBus.Properties.Get \
    string:org.freedesktop.portal.Settings string:version >/dev/null 2>&1
dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.StartServiceByName string:org.a11y.Bus uint32:0 >/dev/null 2>&1
sleep 1
echo "names=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ListNames | sed -n 's/^ *string "\(.*\)"$/\1/p' | tr '\n' ' ')"
"""


def running(pid):
    """The process exists and has not ended (an ended one its parent has not reaped is gone)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def describe(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            args = cmdline.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        args = "?"
    return f"{pid} {args}"


def pids():
    return [int(name) for name in os.listdir("/proc") if name.isdigit()]


def marked(mark):
    """The running processes that carry the desktop's mark in their environment."""
    wanted = f"VELKO_TEST_DESKTOP={mark}".encode()
    found = []
    for pid in pids():
        try:
            with open(f"/proc/{pid}/environ", "rb") as environ:
                if wanted in environ.read().split(b"\0") and running(pid):
                    found.append(pid)
        except OSError:
            pass
    return found


def holders(inode):
    """The running processes other than this one that hold the pipe open."""
    target = f"pipe:[{inode}]"
    found = []
    for pid in pids():
        if pid == os.getpid():
            continue
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink(f"/proc/{pid}/fd/{fd}") == target and running(pid):
                    found.append(pid)
                    break
            except OSError:
                pass
    return found


class DesktopLeftovers(unittest.TestCase):
    def run_desktop(self, script):
        """Runs the probe on the desktop; returns its exit status, its output, the processes
        still holding the output when it ended, and those still carrying its mark."""
        process = subprocess.Popen([os.path.join(SCRIPTS, script), "bash", "-c", PROBE],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT)
        inode = os.fstat(process.stdout.fileno()).st_ino
        chunks = []
        reader = threading.Thread(target=lambda: chunks.extend(iter(process.stdout.read1, b"")))
        reader.start()
        status = process.wait(timeout=90)
        # The output ends with the desktop: a process that keeps it open is a leftover.
        reader.join(timeout=5)
        holding = [] if not reader.is_alive() else holders(inode)
        output = b"".join(chunks).decode(errors="replace")
        mark = re.search(r"^desktop=(.*)$", output, re.M)
        left = []
        if mark and mark.group(1):
            # Ended is ended: a process killed a moment ago may still be on its way out.
            deadline = time.monotonic() + 1
            left = marked(mark.group(1))
            while left and time.monotonic() < deadline:
                time.sleep(0.05)
                left = marked(mark.group(1))
        named = {pid: describe(pid) for pid in set(holding + left)}
        # This check leaves nothing behind either.
        for pid in named:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        reader.join(timeout=5)
        process.stdout.close()
        return status, output, [named[pid] for pid in holding], [named[pid] for pid in left], mark

    def test_desktops_end_with_their_command(self):
        cases = [
            # script, the portal backends its bus may have (by their names' last part)
            ("headless-wayland", {"wlr"}),
            ("headless-gnome", {"gnome", "gtk"}),
            ("headless", set()),
        ]
        for script, backends in cases:
            with self.subTest(desktop=script):
                status, output, holding, left, mark = self.run_desktop(script)
                self.assertEqual(status, 0, output)
                unavailable = re.search(r"^unavailable=(.+)$", output, re.M)
                if unavailable:
                    self.skipTest(unavailable.group(1))
                names = re.search(r"^names=(.*)$", output, re.M)
                self.assertTrue(names, output)
                prefix = "org.freedesktop.impl.portal.desktop."
                started = {name[len(prefix):] for name in names.group(1).split()
                           if name.startswith(prefix)}
                # Every fault at once: one often comes with another.
                faults = []
                if holding:
                    faults.append(f"kept the command's output open: {holding}")
                if started != backends:
                    faults.append(f"portal backends on the bus: {sorted(started)}, "
                                  f"named: {sorted(backends)}")
                if not (mark and mark.group(1)):
                    faults.append("gives its processes no mark")
                if left:
                    faults.append(f"outlived the desktop: {left}")
                self.assertEqual(faults, [], output)


if __name__ == "__main__":
    unittest.main(verbosity=2)
