#!/usr/bin/python3
"""Reads the updater's windows from outside the process, as a user would see them.

The label texts come through the accessibility bus (AT-SPI), so the program and
this module must share a session bus: run the test under `with-session-bus` (a
session bus and runtime folder of its own).
X tools see only window titles; closing a window is an ordinary WM_DELETE_WINDOW
request sent over X, exactly what a window manager's close button sends.

    import tamo_window as tw
    proc = tw.launch([exe], cwd=folder)           # program with a11y enabled
    frame = tw.wait_window("Tamo Updater")        # Atspi accessible of the frame
    tw.wait_label(frame, lambda text: text.endswith("..."))
    tw.progress_text(frame)                       # the line under the log during the copy
    tw.request_close("Tamo Updater")
    tw.screenshot("artifact.png")
"""
import os
import subprocess
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

DEFAULT_TIMEOUT = 20.0


def launch(argv, cwd, env=None, **kwargs):
    """Starts the program with accessibility on and GL off (Xvfb has none)."""
    full_env = dict(os.environ if env is None else env)
    full_env.pop("NO_AT_BRIDGE", None)
    full_env.setdefault("GDK_GL", "disable")
    full_env["GTK_A11Y"] = "atspi"
    return subprocess.Popen(argv, cwd=cwd, env=full_env, **kwargs)


def _children(acc):
    try:
        count = acc.get_child_count()
    except Exception:
        return []
    out = []
    for i in range(count):
        try:
            child = acc.get_child_at_index(i)
        except Exception:
            child = None
        if child is not None:
            out.append(child)
    return out


def windows():
    """(application name, role name, window name, accessible) of every top-level window."""
    found = []
    desktop = Atspi.get_desktop(0)
    for app in _children(desktop):
        for win in _children(app):
            try:
                found.append((app.get_name(), win.get_role_name(), win.get_name(), win))
            except Exception:
                pass
    return found


def _wait(probe, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value is not None:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError("timed out waiting for " + what)
        time.sleep(0.1)


def find_window(title):
    for _, _, name, acc in windows():
        if name == title:
            return acc
    return None


def wait_window(title, timeout=DEFAULT_TIMEOUT):
    return _wait(lambda: find_window(title), timeout, "window %r" % title)


def _descendants(acc, roles):
    """The descendants with one of the given roles, in tree order."""
    found = []
    stack = [acc]
    while stack:
        node = stack.pop(0)
        try:
            role = node.get_role_name()
        except Exception:
            continue
        if role in roles:
            found.append(node)
        stack[0:0] = _children(node)
    return found


def texts(acc, roles=("label",)):
    """The texts of all descendants with one of the given roles, in tree order."""
    return [_text_of(node) for node in _descendants(acc, roles)]


def _text_of(node):
    text_iface = node.get_text_iface() if hasattr(node, "get_text_iface") else None
    if text_iface is not None:
        count = Atspi.Text.get_character_count(node)
        return Atspi.Text.get_text(node, 0, count)
    return node.get_name()


def _labels(frame):
    """The window's labels, in tree order: the status label, and while a copy runs the
    progress line under it."""
    labels = _descendants(frame, ("label",))
    if len(labels) not in (1, 2):
        raise AssertionError("expected the status label (and at most the progress line) in the window, "
                             "found %r" % ([_text_of(n) for n in labels],))
    return labels


def label_text(frame):
    """The status label's text: the frame's first label."""
    return _text_of(_labels(frame)[0])


def progress_text(frame):
    """The progress line's text while the copy runs (the frame's second label); None when
    there is none."""
    labels = _labels(frame)
    return _text_of(labels[1]) if len(labels) == 2 else None


def _rect(extents):
    return (extents.x, extents.y, extents.x + extents.width, extents.y + extents.height)


def layout(frame, which=0):
    """Where the window and the text of one of its labels (0: the status label, 1: the
    progress line) stand on the screen, as (left, top, right, bottom) tuples: {"frame": ...,
    "text": ...}. The text's box is that of all its characters as laid out, also those the
    window cuts off."""
    label = _labels(frame)[which]
    count = Atspi.Text.get_character_count(label)
    return {"frame": _rect(Atspi.Component.get_extents(frame, Atspi.CoordType.SCREEN)),
            "text": _rect(Atspi.Text.get_range_extents(label, 0, count, Atspi.CoordType.SCREEN))}


def inside(inner, outer):
    """True when the (left, top, right, bottom) box inner lies within outer."""
    return (outer[0] <= inner[0] and outer[1] <= inner[1]
            and inner[2] <= outer[2] and inner[3] <= outer[3])


def screen_size():
    """Width and height of the X screen the windows are on."""
    from Xlib import display  # python3-xlib

    d = display.Display()
    try:
        screen = d.screen()
        return screen.width_in_pixels, screen.height_in_pixels
    finally:
        d.close()


def wait_label(frame, predicate, timeout=DEFAULT_TIMEOUT):
    """Waits until the label's text satisfies predicate; returns the text. On
    timeout the error message carries the last text seen."""
    last = [None]

    def probe():
        last[0] = label_text(frame)
        return last[0] if predicate(last[0]) else None

    try:
        return _wait(probe, timeout, "the status label")
    except TimeoutError as err:
        raise TimeoutError("%s; last text: %r" % (err, last[0])) from None


def press(window, button_name):
    """Activates a push button of window by its name (e.g. "OK")."""
    stack = [window]
    while stack:
        node = stack.pop(0)
        if node.get_role_name() == "push button" and node.get_name() == button_name:
            Atspi.Action.do_action(node, 0)
            return
        stack[0:0] = _children(node)
    raise AssertionError("no button %r" % button_name)


def x_window_ids(title):
    """X ids of the mapped top-level windows with this exact title."""
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % title],
                         capture_output=True, text=True)
    return [int(line) for line in out.stdout.split()]


def request_close(title):
    """Sends WM_DELETE_WINDOW to the window with this title, as a window
    manager's close button does."""
    from Xlib import X, display, protocol  # python3-xlib

    ids = x_window_ids(title)
    if not ids:
        raise AssertionError("no mapped window %r" % title)
    d = display.Display()
    protocols = d.intern_atom("WM_PROTOCOLS")
    delete = d.intern_atom("WM_DELETE_WINDOW")
    for wid in ids:
        win = d.create_resource_object("window", wid)
        event = protocol.event.ClientMessage(window=win, client_type=protocols,
                                             data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        win.send_event(event, event_mask=X.NoEventMask)
    # sync, not flush: a request only flushed before the connection closes is now
    # and then never carried out (about one close in twenty-five was lost).
    d.sync()
    d.close()


def has_icon(title):
    """True when the window with this title carries an icon (_NET_WM_ICON)."""
    for wid in x_window_ids(title):
        out = subprocess.run(["xprop", "-id", str(wid), "_NET_WM_ICON"],
                             capture_output=True, text=True)
        if "Icon (" in out.stdout:
            return True
    return False


def wakes_on_input(proc):
    """For a program that did not end when it should have: moves the mouse, which wakes
    its loop, and tells whether it ended then (a close whose handling waited for the next
    event) or not (a close never carried out)."""
    subprocess.run(["xdotool", "mousemove", "5", "5", "mousemove", "50", "50"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        proc.wait(timeout=3)
        return "ended once a mouse move woke its loop"
    except subprocess.TimeoutExpired:
        return "still running after a mouse move"


def screenshot(path):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    subprocess.run(["import", "-window", "root", path], check=False,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
