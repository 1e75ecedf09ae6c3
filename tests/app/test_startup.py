#!/usr/bin/python3
"""Start-up of the real updater binary: the fatal reports a user can meet before
the window opens, and the window itself.

Usage (under an X display and a session bus):
    tests/tools/with-session-bus python3 test_startup.py path/to/tamo-updater
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import tamo_window as tw

EXE = None
ARTIFACTS = os.environ.get("TAMO_ARTIFACTS", os.path.join(tempfile.gettempdir(), "tamo-artifacts"))
# What AddressSanitizer, LeakSanitizer and UBSan write when they find a fault.
SANITIZER_REPORT = re.compile(r"runtime error:|ERROR: \w*Sanitizer|SUMMARY: \w*Sanitizer")


def visible_titles():
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", ".",
                          "getwindowname", "%@"], capture_output=True, text=True)
    return [line for line in out.stdout.splitlines() if line]


class FatalReports(unittest.TestCase):
    """Without a usable working folder, the box is all the user sees."""

    def run_until_fatal_box(self, argv, cwd, expected_text, titles=("Fatal Error",), env=None):
        proc = tw.launch(argv, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            seen = set()
            deadline = time.monotonic() + tw.DEFAULT_TIMEOUT
            box = None
            while (box is None or not seen.issuperset(titles)) and time.monotonic() < deadline:
                seen.update(visible_titles())
                for _, role, _, acc in tw.windows():
                    if role == "alert":
                        box = acc
                time.sleep(0.1)
            self.assertIsNotNone(box, "no message box appeared")
            # Anything else that would pop up with the box has a moment to show.
            settle = time.monotonic() + 0.3
            while time.monotonic() < settle:
                seen.update(visible_titles())
                time.sleep(0.05)
            self.assertEqual(sorted(seen), sorted(titles))
            self.assertEqual([t for t in tw.texts(box) if t], [expected_text])
            self.assertEqual(len([w for w in tw.windows() if w[1] == "alert"]), 1)
            tw.screenshot(os.path.join(ARTIFACTS, "fatal-%s.png" % expected_text.split()[0]))
            self.assertIsNone(proc.poll(), "the process ended before the box was dismissed")
            if getattr(self, "before_ok", None):
                self.before_ok()
            tw.press(box, "OK")
            _, err = proc.communicate(timeout=10)
            err = err.decode(errors="replace")
            # The fatal report ends the process through abort(): a crash, a sanitizer's exit
            # or an ordinary failure status is not that end.
            self.assertEqual(proc.returncode, -signal.SIGABRT, err[-4000:])
            self.assertIsNone(SANITIZER_REPORT.search(err), err[-4000:])
            self.assertNotIn("Tamo Updater", visible_titles())
            return box
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.communicate()

    def test_no_firmware_file(self):
        folder = tempfile.mkdtemp()
        try:
            # Near misses that must not count as firmware.
            open(os.path.join(folder, "update.fup.txt"), "w").close()
            open(os.path.join(folder, ".hidden.fup"), "w").close()
            self.run_until_fatal_box([EXE], folder, "No firmware file!")
        finally:
            shutil.rmtree(folder)

    def test_working_folder_cannot_be_read(self):
        # A working folder removed under the program cannot be listed, even by root.
        parent = tempfile.mkdtemp()
        gone = os.path.join(parent, "gone")
        os.mkdir(gone)
        open(os.path.join(gone, "update.fup"), "w").close()
        os.remove(os.path.join(gone, "update.fup"))
        try:
            self.run_until_fatal_box(
                ["sh", "-c", 'cd "$1" && rmdir "$1" && exec "$2"', "sh", gone, EXE],
                parent, "Could not access firmware directory!")
        finally:
            shutil.rmtree(parent)


    def test_detection_thread_cannot_be_created(self):
        # The report comes after the window is up and the service step has run: the
        # window stays behind the box, its log ending with the waiting line.
        folder = tempfile.mkdtemp()
        open(os.path.join(folder, "update.fup"), "w").close()
        env = dict(os.environ, LD_PRELOAD=os.environ["TAMO_FAIL_THREAD_SHIM"],
                   ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        seen_log = []

        def check_log_before_ok():
            frame = tw.find_window("Tamo Updater")
            seen_log.append(tw.label_text(frame) if frame is not None else None)

        self.before_ok = check_log_before_ok
        try:
            self.run_until_fatal_box([EXE], folder, "Could not create thread!",
                                     titles=("Fatal Error", "Tamo Updater"), env=env)
        finally:
            self.before_ok = None
            shutil.rmtree(folder)
        self.assertEqual(seen_log, ["File: update.fup\nService control failed to initialize!"
                                    "\nWaiting for TAMO connection..."])


class MainWindow(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        with open(os.path.join(self.folder, "v1&2.fup"), "wb") as f:
            f.write(b"\x00firmware")
        self.procs = []

    def tearDown(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
            proc.communicate()
        shutil.rmtree(self.folder)

    def start(self, args=()):
        proc = tw.launch([EXE] + list(args), cwd=self.folder,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.procs.append(proc)
        return proc

    def test_window_title_icon_background_and_first_line(self):
        self.start()
        frame = tw.wait_window("Tamo Updater")
        text = tw.wait_label(frame, lambda t: t.startswith("File: "))
        # The "&" of the name is shown as it stands.
        self.assertTrue(text.startswith("File: v1&2.fup"), text)
        self.assertEqual(visible_titles(), ["Tamo Updater"])
        self.assertTrue(tw.has_icon("Tamo Updater"))

        shot = os.path.join(ARTIFACTS, "main-window.png")
        wid = tw.x_window_ids("Tamo Updater")[0]
        subprocess.run(["import", "-window", str(wid), shot], check=True)
        size = subprocess.run(["identify", "-format", "%w %h", shot],
                              capture_output=True, text=True, check=True).stdout.split()
        width, height = int(size[0]), int(size[1])
        # Bottom-right corner: away from the label, so it is the window's own background.
        pixel = subprocess.run(["convert", shot, "-crop", "1x1+%d+%d" % (width - 3, height - 3),
                                "-format", "%[fx:int(255*r)] %[fx:int(255*g)] %[fx:int(255*b)]",
                                "info:"], capture_output=True, text=True, check=True).stdout
        self.assertEqual(pixel.split(), ["0", "0", "0"])

    def test_arguments_are_ignored_without_output(self):
        plain = self.start()
        frame = tw.wait_window("Tamo Updater")
        plain_text = tw.wait_label(frame, lambda t: t.startswith("File: "))
        tw.request_close("Tamo Updater")
        plain.wait(timeout=10)

        with_args = self.start(["--help", "-h", "--verbose", "--display", ":99",
                                "--g-fatal-warnings", "--sync", "update.fup", "-"])
        frame = tw.wait_window("Tamo Updater")
        self.assertEqual(tw.wait_label(frame, lambda t: t == plain_text), plain_text)
        tw.request_close("Tamo Updater")
        out, err = with_args.communicate(timeout=10)
        self.assertEqual(with_args.returncode, 0, err.decode(errors="replace")[-4000:])
        self.assertEqual(out, b"")
        for word in (b"Usage", b"usage", b"option", b"Option"):
            self.assertNotIn(word, err)


# A firmware name of 120 characters, as release tooling writes them.
LONG_NAME = "tamo-ardento_firmware_release-candidate_2026-12-15_build-0042_for-all-TAMO-devices_signed_production-channel_v123456.fup"
assert len(LONG_NAME) == 120


class WholeLogVisible(unittest.TestCase):
    """The window grows with its log: every line can be read, with large desktop text and
    with a long firmware name, as far as the screen allows."""

    # name, text scale, firmware name, whether the log can fit on this 1280x1024 screen
    CASES = [
        ("large text (GDK_DPI_SCALE=1.6)", "1.6", "update.fup", True),
        ("a 120-character firmware name", "1", LONG_NAME, True),
        ("both: wider than the screen", "1.6", LONG_NAME, False),
    ]

    def test_log_fits_the_window(self):
        screen = (0, 0) + tw.screen_size()
        for name, scale, firmware, fits in self.CASES:
            with self.subTest(name):
                folder = tempfile.mkdtemp()
                open(os.path.join(folder, firmware), "wb").close()
                proc = tw.launch([EXE], cwd=folder, env=dict(os.environ, GDK_DPI_SCALE=scale),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                try:
                    frame = tw.wait_window("Tamo Updater")
                    text = tw.wait_label(frame, lambda t: t.endswith("\nWaiting for TAMO connection..."))
                    self.assertTrue(text.startswith("File: " + firmware + "\n"), text)
                    if fits:
                        def good(box):
                            return tw.inside(box["text"], box["frame"]) and tw.inside(box["frame"], screen)
                    else:
                        # As wide as the screen, and still every line below the other in it.
                        def good(box):
                            return (box["frame"][0] == screen[0] and box["frame"][2] == screen[2]
                                    and box["frame"][3] >= box["text"][3] and tw.inside(box["frame"], screen))
                    box = tw.layout(frame)
                    deadline = time.monotonic() + 5
                    while not good(box) and time.monotonic() < deadline:
                        time.sleep(0.1)
                        box = tw.layout(frame)
                    tw.screenshot(os.path.join(ARTIFACTS, "whole-log-%s-%s.png" % (scale, len(firmware))))
                    self.assertTrue(good(box), "screen %r, window and text: %r" % (screen, box))
                    tw.request_close("Tamo Updater")
                    _, err = proc.communicate(timeout=10)
                    self.assertEqual(proc.returncode, 0, err.decode(errors="replace")[-4000:])
                finally:
                    if proc.poll() is None:
                        proc.kill()
                        proc.communicate()
                    shutil.rmtree(folder)


if __name__ == "__main__":
    EXE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
