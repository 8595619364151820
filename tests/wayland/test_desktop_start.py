#!/usr/bin/python3
# A test desktop (scripts/headless-wayland, scripts/headless-gnome, scripts/headless-kde) that is
# installed but does not start fails its test, naming itself and the log that tells why; only a
# desktop that is not installed lets its tests skip.
# argv[1]: the folder of the scripts (the source tree's scripts/ when absent).
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPTS = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts")

# Reports that it ran and what the desktop told it.
PROBE = 'echo "ran unavailable=${VELKO_WAYLAND_UNAVAILABLE:-}${VELKO_KDE_UNAVAILABLE:-}"'

DESKTOPS = [
    # script, its compositor, the compositor's log in the desktop's folder
    ("headless-wayland", "sway", "sway.log"),
    ("headless-gnome", "mutter", "mutter.log"),
    ("headless-kde", "kwin_wayland", "kwin.log"),
]


class DesktopStart(unittest.TestCase):
    def setUp(self):
        self.bin = tempfile.mkdtemp(prefix="velko-desktop-start.")
        # The wlroots desktop runs its compositor as a user of its own when started as root.
        os.chmod(self.bin, 0o755)
        self.addCleanup(shutil.rmtree, self.bin)

    def run_desktop(self, script, path):
        result = subprocess.run([os.path.join(SCRIPTS, script), "bash", "-c", PROBE],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=90, env=dict(os.environ, PATH=path))
        return result.returncode, result.stdout, result.stderr

    def test_installed_desktop_that_does_not_start_fails(self):
        for script, compositor, log in DESKTOPS:
            with self.subTest(desktop=script):
                fake = os.path.join(self.bin, compositor)
                with open(fake, "w") as out:
                    out.write("#!/bin/sh\necho 'compositor refused to start' >&2\nexit 1\n")
                os.chmod(fake, 0o755)
                status, output, errors = self.run_desktop(
                    script, f"{self.bin}:{os.environ['PATH']}")
                os.remove(fake)
                if status == 0 and "not installed:" in output:
                    self.skipTest(output)
                kept = re.search(rf"^{script}: its logs stay in (\S+):", errors, re.M)
                if kept:
                    self.addCleanup(shutil.rmtree, kept.group(1), True)
                self.assertNotEqual(status, 0, output + errors)
                self.assertNotIn("ran", output)
                self.assertIn(f"{script}: installed but did not start", errors)
                self.assertTrue(kept, errors)
                self.assertIn(os.path.join(kept.group(1), log), errors)
                with open(os.path.join(kept.group(1), log)) as text:
                    self.assertIn("compositor refused to start", text.read())

    def test_desktop_not_installed_lets_the_command_skip(self):
        # Only what the script itself needs to run: none of the desktop's programs.
        for tool in ("bash", "dirname"):
            os.symlink(shutil.which(tool), os.path.join(self.bin, tool))
        for script, compositor, _ in DESKTOPS:
            with self.subTest(desktop=script):
                status, output, errors = self.run_desktop(script, self.bin)
                self.assertEqual(status, 0, output + errors)
                self.assertRegex(output, rf"^ran unavailable=not installed:.* {compositor} ")


if __name__ == "__main__":
    unittest.main(verbosity=2)
