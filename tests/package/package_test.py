#!/usr/bin/python3
"""The Debian package, as a user gets it: built by scripts/package in a fresh tree,
installed with dpkg on this machine, started from the PATH and through its menu
entry (pkexec, with a polkit daemon of our own), and removed again.

Run as root by tests/suites/55-package. It starts its own Xvfb, which admits only
clients holding a cookie (so a program that lost XAUTHORITY on the way cannot draw),
and runs the checks under a private session bus for AT-SPI.

    package_test.py [--deb FILE]   # --deb: check this package instead of building one
"""
import configparser
import os
import pwd
import re
import secrets
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "tools"))
sys.path.insert(0, os.path.join(ROOT, "tests", "dbus"))

import procs  # noqa: E402

PACKAGE = "tamo-updater"
APP_ID = "com.ardento.TamoUpdater"
ACTION = APP_ID + ".run"
EXE = "/usr/bin/tamo-updater"
DESKTOP = "/usr/share/applications/tamo-updater.desktop"
POLICY = "/usr/share/polkit-1/actions/%s.policy" % APP_ID
EXEC_PATH_KEY = "org.freedesktop.policykit.exec.path"
ALLOW_GUI_KEY = "org.freedesktop.policykit.exec.allow_gui"
POLKITD = "/usr/lib/polkit-1/polkitd"

# Every regular file the package installs: nothing more, nothing less.
EXPECTED_FILES = {
    EXE,
    DESKTOP,
    "/usr/share/icons/hicolor/72x72/apps/tamo-updater.png",
    "/usr/share/metainfo/%s.metainfo.xml" % APP_ID,
    POLICY,
    "/usr/share/man/man1/tamo-updater.1.gz",
    "/usr/share/doc/tamo-updater/copyright",
    "/usr/share/doc/tamo-updater/changelog.gz",
    "/usr/share/lintian/overrides/tamo-updater",
}

WORK = None      # temporary folder of this run
DEB = None       # the package under test


def run(argv, **kwargs):
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("text", True)
    return subprocess.run(argv, **kwargs)


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(\s*\w+\s+VERSION\s+([0-9.]+)", f.read()).group(1)


def deb_files(deb):
    """Absolute paths of the regular files in the package."""
    listing = run(["dpkg-deb", "--fsys-tarfile", deb], check=True, capture_output=True, text=False)
    names = run(["tar", "-t", "-v"], input=listing.stdout, check=True, capture_output=True,
                text=False).stdout.decode().splitlines()
    return {"/" + line.split()[-1].lstrip("./") for line in names if line.startswith("-")}


def installed(package=PACKAGE):
    out = run(["dpkg-query", "-W", "-f=${Status}", package])
    return out.returncode == 0 and out.stdout.endswith(" installed")


def dpkg_install(deb):
    out = run(["dpkg", "-i", deb])
    if out.returncode != 0:
        raise AssertionError("dpkg -i failed:\n" + out.stdout + out.stderr)


def dpkg_remove():
    out = run(["dpkg", "-r", PACKAGE])
    if out.returncode != 0:
        raise AssertionError("dpkg -r failed:\n" + out.stdout + out.stderr)


def alert_boxes():
    import tamo_window as tw
    return [acc for _, role, _, acc in tw.windows() if role == "alert"]


def visible_titles():
    out = run(["xdotool", "search", "--onlyvisible", "--name", ".", "getwindowname", "%@"])
    return sorted(line for line in out.stdout.splitlines() if line)


def wait_for(probe, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def setUpModule():
    global DEB
    if DEB is not None:
        return
    # A fresh build tree and output folder: nothing of an earlier build can leak in.
    env = dict(os.environ, TAMO_PACKAGE_BUILD=os.path.join(WORK, "build"),
               TAMO_PACKAGE_OUT=os.path.join(WORK, "dist"))
    start = time.monotonic()
    out = run([os.path.join(ROOT, "scripts", "package")], env=env, capture_output=False,
              stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    print("scripts/package took %.0f s" % (time.monotonic() - start), flush=True)
    if out.returncode != 0:
        raise AssertionError("scripts/package failed:\n" + out.stdout[-6000:])
    found = re.findall(r"^package: (/\S+\.deb)$", out.stdout, re.M)
    if not found:
        raise AssertionError("scripts/package did not say where the package is:\n" + out.stdout)
    DEB = found[-1]


class PackageFile(unittest.TestCase):
    """What is in the .deb, before anything is installed."""

    @classmethod
    def setUpClass(cls):
        cls.tree = os.path.join(WORK, "unpacked")
        shutil.rmtree(cls.tree, ignore_errors=True)
        run(["dpkg-deb", "-x", DEB, cls.tree], check=True)

    def path(self, installed_path):
        return os.path.join(self.tree, installed_path.lstrip("/"))

    def field(self, name):
        return run(["dpkg-deb", "-f", DEB, name], check=True).stdout.strip()

    def test_name_version_architecture_and_dependencies(self):
        version = project_version()
        arch = run(["dpkg", "--print-architecture"], check=True).stdout.strip()
        self.assertEqual(os.path.basename(DEB), "%s_%s_%s.deb" % (PACKAGE, version, arch))
        self.assertEqual((self.field("Package"), self.field("Version"), self.field("Architecture")),
                         (PACKAGE, version, arch))
        depends = [d.strip() for d in self.field("Depends").split(",")]
        names = {d.split()[0] for d in depends}
        # The menu entry's pkexec, and what dpkg-shlibdeps found for the linked libraries
        # (with the minimum versions it reads from the libraries' symbols files).
        self.assertIn("pkexec", names)
        for library_package in ("libc6", "libwxgtk3.2-1", "libwxbase3.2-1", "libsystemd0"):
            entry = [d for d in depends if d.split()[0] == library_package]
            self.assertTrue(entry and "(>=" in entry[0], "%s not in Depends: %s" % (library_package, depends))

    def test_files(self):
        self.assertEqual(deb_files(DEB), EXPECTED_FILES)

    def test_binary_is_stripped(self):
        sections = run(["readelf", "-S", "-W", self.path(EXE)], check=True).stdout
        names = set(re.findall(r"\]\s+(\.\S+)", sections))
        self.assertNotIn(".symtab", names)
        self.assertFalse({n for n in names if n.startswith(".debug")}, names)
        self.assertNotIn(".comment", names)
        self.assertIn(".dynsym", names)

    def test_lintian_and_appstream_report_nothing(self):
        # Informational tags are allowed only where docs/linux.md explains them; the
        # lintian override shipped for the pkexec menu entry is explained there too.
        lintian = run(["lintian", "--display-info", DEB])
        self.assertEqual(lintian.returncode, 0, lintian.stdout + lintian.stderr)
        tags = set(re.findall(r"^[EWI]: %s: (\S+)" % PACKAGE, lintian.stdout, re.M))
        self.assertLessEqual(tags, {"hardening-no-fortify-functions"}, lintian.stdout)
        appstream = run(["appstreamcli", "validate", "--no-net", "--pedantic",
                         self.path("/usr/share/metainfo/%s.metainfo.xml" % APP_ID)])
        self.assertEqual(appstream.returncode, 0, appstream.stdout + appstream.stderr)
        hints = set(re.findall(r"^[EWIP]: \S+ (\S+)", appstream.stdout, re.M))
        self.assertLessEqual(hints, {"cid-contains-uppercase-letter"}, appstream.stdout)
        with open(os.path.join(ROOT, "docs", "linux.md")) as f:
            explained = f.read()
        for tag in tags | hints | {"desktop-command-not-in-package"}:
            self.assertIn(tag, explained)

    def test_policy_is_valid_and_names_the_program(self):
        dtd = [line for line in run(["dpkg", "-L", "polkitd"], check=True).stdout.splitlines()
               if line.endswith("/policyconfig-1.dtd")]
        self.assertEqual(len(dtd), 1, "polkitd ships no policyconfig-1.dtd")
        valid = run(["xmllint", "--noout", "--dtdvalid", dtd[0], self.path(POLICY)])
        self.assertEqual(valid.returncode, 0, valid.stderr)

        actions = ET.parse(self.path(POLICY)).getroot().findall("action")
        self.assertEqual([a.get("id") for a in actions], [ACTION])
        action = actions[0]
        annotations = {a.get("key"): a.text for a in action.findall("annotate")}
        self.assertEqual(annotations.get(EXEC_PATH_KEY), EXE)
        self.assertTrue(annotations.get(ALLOW_GUI_KEY))
        # An administrator's password at every start, whoever and wherever the user is.
        defaults = {d.tag: d.text for d in action.find("defaults")}
        self.assertEqual(defaults, {"allow_any": "auth_admin", "allow_inactive": "auth_admin",
                                    "allow_active": "auth_admin"})

    def test_desktop_entry_starts_the_installed_program_through_pkexec(self):
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(self.path(DESKTOP))
        desktop = entry["Desktop Entry"]
        argv = shlex.split(desktop["Exec"])
        self.assertEqual(argv[0], "pkexec")
        self.assertEqual(argv[-1], EXE)
        # pkexec would otherwise start it in root's home, far from the firmware file.
        self.assertIn("--keep-cwd", argv[1:-1])
        self.assertIn(EXE, EXPECTED_FILES)
        self.assertEqual(desktop["Icon"], "tamo-updater")
        self.assertTrue(os.path.isfile(self.path("/usr/share/icons/hicolor/72x72/apps/tamo-updater.png")))


def start_from_path(folder):
    import tamo_window as tw
    exe = shutil.which("tamo-updater")
    if exe != EXE:
        raise AssertionError("tamo-updater on the PATH is %r, not the installed %s" % (exe, EXE))
    # No system bus for the service step: the program must not touch this machine's services.
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/tamo-no-system-bus")
    return tw.launch(["tamo-updater"], cwd=folder, env=env,
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)


class Installed(unittest.TestCase):
    """tamo-updater as a user starts it once the package is installed."""

    @classmethod
    def setUpClass(cls):
        dpkg_install(DEB)

    @classmethod
    def tearDownClass(cls):
        dpkg_remove()

    def setUp(self):
        self.folder = tempfile.mkdtemp(dir=WORK)
        self.proc = None

    def tearDown(self):
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.kill()
            self.proc.communicate()
        shutil.rmtree(self.folder)

    def test_without_firmware_the_fatal_box_is_all_there_is(self):
        import tamo_window as tw
        self.proc = start_from_path(self.folder)
        box = wait_for(alert_boxes, tw.DEFAULT_TIMEOUT, "the fatal message box")[0]
        self.assertEqual([t for t in tw.texts(box) if t], ["No firmware file!"])
        self.assertEqual(visible_titles(), ["Fatal Error"])
        tw.press(box, "OK")
        self.proc.wait(timeout=10)
        self.assertNotEqual(self.proc.returncode, 0)

    def test_with_firmware_the_window_opens(self):
        import tamo_window as tw
        with open(os.path.join(self.folder, "update.fup"), "wb") as f:
            f.write(b"firmware")
        self.proc = start_from_path(self.folder)
        frame = tw.wait_window("Tamo Updater")
        text = tw.wait_label(frame, lambda t: t.endswith("Waiting for TAMO connection..."))
        self.assertTrue(text.startswith("File: update.fup\n"), text)
        self.assertEqual(visible_titles(), ["Tamo Updater"])
        tw.request_close("Tamo Updater")
        self.proc.wait(timeout=10)
        self.assertEqual(self.proc.returncode, 0)


class PolkitDaemon:
    """polkitd on a private system bus. polkitd drops to its own user, so the bus's
    folder must be open to it. pkaction and pkcheck find the bus by
    DBUS_SYSTEM_BUS_ADDRESS; pkexec, set-uid, ignores that variable and always uses
    /run/dbus/system_bus_socket, so it runs in a mount namespace of its own where the
    private bus's folder is mounted over /run/dbus."""

    def __enter__(self):
        from private_system_bus import PrivateSystemBus
        self.bus = PrivateSystemBus().start()
        try:
            os.chmod(self.bus.dir, 0o755)
            self.log = open(os.path.join(WORK, "polkitd.log"), "w")
            self.daemon = subprocess.Popen([POLKITD, "--no-debug"], env=self.env(),
                                           stdout=self.log, stderr=subprocess.STDOUT)
            wait_for(lambda: run(["pkaction", "--action-id", ACTION], env=self.env()).returncode == 0,
                     15, "polkitd to answer")
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        daemon = getattr(self, "daemon", None)
        if daemon is not None:
            procs.stop(daemon)
            self.log.close()
        self.bus.stop()

    def env(self, base=None):
        return self.bus.env(base)

    def in_namespace(self, argv):
        return ["unshare", "-m", "sh", "-c",
                'mount --make-rprivate / && mount --bind "$0" /run/dbus && exec "$@"',
                self.bus.dir] + list(argv)


class ThroughPkexec(unittest.TestCase):
    """The package's polkit action as polkitd sees it, and the menu entry's command
    run as it stands."""

    @classmethod
    def setUpClass(cls):
        if not os.access(POLKITD, os.X_OK):
            raise unittest.SkipTest("no polkitd here (%s)" % POLKITD)
        dpkg_install(DEB)
        cls.polkit = PolkitDaemon().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.polkit.__exit__()
        dpkg_remove()

    def test_polkitd_reads_the_action(self):
        out = run(["pkaction", "--action-id", ACTION, "--verbose"], env=self.polkit.env())
        self.assertEqual(out.returncode, 0, out.stderr)
        for line in ("implicit any:      auth_admin", "implicit inactive: auth_admin",
                     "implicit active:   auth_admin",
                     "annotation:        %s -> %s" % (EXEC_PATH_KEY, EXE),
                     "annotation:        %s -> true" % ALLOW_GUI_KEY):
            self.assertIn(line, out.stdout)

    def test_root_is_allowed_and_a_user_must_authenticate(self):
        nobody = pwd.getpwnam("nobody")
        check = 'exec pkcheck --action-id "$0" --process $$'
        cases = [  # (who, command prefix, pkcheck's status: 0 allowed, 2 needs authentication)
            ("root", [], 0),
            ("nobody", ["setpriv", "--reuid=%d" % nobody.pw_uid, "--regid=%d" % nobody.pw_gid,
                        "--clear-groups"], 2),
        ]
        for who, prefix, status in cases:
            with self.subTest(who=who):
                out = run(prefix + ["sh", "-c", check, ACTION], env=self.polkit.env(),
                          stdin=subprocess.DEVNULL)
                self.assertEqual(out.returncode, status, out.stdout + out.stderr)

    def test_menu_entry_command_as_root_opens_the_window_without_asking(self):
        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(DESKTOP)
        argv = shlex.split(entry["Desktop Entry"]["Exec"])
        folder = tempfile.mkdtemp(dir=WORK)
        with open(os.path.join(folder, "update.fup"), "wb") as f:
            f.write(b"firmware")
        # Something pkexec must not hand on to a program it starts as root.
        env = dict(os.environ, LD_LIBRARY_PATH="/nonexistent/tamo-lib")
        # No terminal and no authentication agent: a password prompt would end pkexec
        # with status 127 instead of starting the program.
        proc = subprocess.Popen(self.polkit.in_namespace(argv), cwd=folder, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        try:
            def started():
                if proc.poll() is not None:
                    return True
                try:
                    return os.path.realpath("/proc/%d/exe" % proc.pid) == EXE
                except OSError:
                    return False
            wait_for(started, 20, "pkexec to start the program")
            if proc.poll() is not None:
                self.fail("pkexec ended with status %d: %r" % (proc.returncode, proc.communicate()))

            # pkexec execs the program in its own process: /proc shows what it got.
            with open("/proc/%d/environ" % proc.pid, "rb") as f:
                environ = dict(item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item)
            with open("/proc/%d/status" % proc.pid) as f:
                uids = re.search(r"^Uid:\s+(.*)$", f.read(), re.M).group(1).split()
            self.assertEqual(uids, ["0"] * 4)
            self.assertEqual(os.readlink("/proc/%d/cwd" % proc.pid), folder)
            self.assertEqual(environ.get(b"DISPLAY"), os.environ["DISPLAY"].encode())
            self.assertEqual(environ.get(b"XAUTHORITY"), os.environ["XAUTHORITY"].encode())
            self.assertEqual(environ.get(b"PKEXEC_UID"), b"0")
            self.assertNotIn(b"LD_LIBRARY_PATH", environ)

            # The window and no fatal box: the program found the firmware file in the folder
            # it was started from, and drew on the display the cookie admits it to.
            wait_for(lambda: "Tamo Updater" in visible_titles(), 20, "the window")
            time.sleep(0.5)
            self.assertEqual(visible_titles(), ["Tamo Updater"])
            import tamo_window as tw
            tw.request_close("Tamo Updater")
            proc.wait(timeout=10)
            self.assertEqual(proc.returncode, 0, proc.communicate())
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            shutil.rmtree(folder)


class InstallAndRemove(unittest.TestCase):
    # The folders the package puts files in (and the dirs it adds below them).
    WATCHED = ["/usr/bin", "/usr/share/applications", "/usr/share/doc", "/usr/share/icons/hicolor",
               "/usr/share/metainfo", "/usr/share/polkit-1/actions", "/usr/share/man/man1",
               "/usr/share/lintian/overrides"]

    def snapshot(self):
        found = set()
        for top in self.WATCHED:
            for folder, dirs, files in os.walk(top):
                found.update(os.path.join(folder, n) for n in dirs + files)
        return found

    def test_remove_leaves_nothing_of_the_package(self):
        self.assertFalse(installed())
        before = self.snapshot()
        # Every path in the package, folders included, that this machine lacks so far.
        listing = run(["dpkg-deb", "-c", DEB], check=True).stdout.splitlines()
        new_paths = [p for p in ("/" + line.split()[-1].lstrip("./").rstrip("/") for line in listing)
                     if p != "/" and not os.path.lexists(p)]
        dpkg_install(DEB)
        listed = set(run(["dpkg", "-L", PACKAGE], check=True).stdout.splitlines())
        self.assertLessEqual(set(new_paths), listed)
        ours = re.compile(r"tamo|ardento", re.I)
        # (Helpers in other worktrees may install unrelated packages meanwhile: count
        # only paths with our own names.)
        added = {p for p in self.snapshot() - before if ours.search(p)}
        self.assertEqual({p for p in added if os.path.isfile(p)}, EXPECTED_FILES)
        dpkg_remove()
        self.assertFalse(installed())
        status = run(["dpkg-query", "-W", "-f=${Status}", PACKAGE]).stdout
        self.assertNotIn("config-files", status)
        # Each path of the package that was not there before is gone again...
        self.assertEqual([p for p in new_paths if os.path.lexists(p)], [])
        # ...and so is anything else that came with the package.
        left = {p for p in self.snapshot() - before if ours.search(p)}
        self.assertEqual(left, set())


def _auth_entry(family, address, number, cookie):
    def field(data):
        return struct.pack(">H", len(data)) + data
    return struct.pack(">H", family) + field(address) + field(number) + \
        field(b"MIT-MAGIC-COOKIE-1") + field(cookie)


def write_cookie(path):
    """An X authority file with one MIT-MAGIC-COOKIE-1 for any display of this host
    (family FamilyWild, empty display number), readable by root only; the server
    reads it at start. Returns the cookie."""
    cookie = secrets.token_bytes(16)
    with open(path, "wb") as f:
        os.fchmod(f.fileno(), 0o600)
        f.write(_auth_entry(0xFFFF, b"", b"", cookie))
    return cookie


def add_local_cookie(path, cookie, number):
    # python-xlib (request_close) knows no FamilyWild: the same cookie once more,
    # for this host's local connections to the display (FamilyLocal).
    with open(path, "ab") as f:
        f.write(_auth_entry(256, os.uname().nodename.encode(), number.encode(), cookie))


def stop_strays(xauthority):
    """Ends what the program under test left running: started as root without a
    session bus, it has libdbus autolaunch one (dbus-launch, a bus, the accessibility
    daemons) on the display. They carry this run's own XAUTHORITY, which nothing else
    on the machine has."""
    marker = b"XAUTHORITY=" + xauthority.encode() + b"\0"
    for _ in range(2):
        for pid in filter(str.isdigit, os.listdir("/proc")):
            if int(pid) == os.getpid():
                continue
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if marker in f.read() + b"\0":
                        os.kill(int(pid), signal.SIGTERM)
            except OSError:
                pass
        time.sleep(0.3)


def outer(argv):
    """Starts the cookie-protected Xvfb, runs the checks under a private session bus,
    and stops everything again."""
    work = tempfile.mkdtemp(prefix="tamo-package-")
    os.chmod(work, 0o755)
    xauth = os.path.join(work, "Xauthority")
    cookie = write_cookie(xauth)
    read_fd, write_fd = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-auth", xauth, "-nolisten", "tcp",
                             "-screen", "0", "1280x1024x24", "-noreset"],
                            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_fd)
    try:
        with os.fdopen(read_fd) as r:
            number = r.readline().strip()
        if not number:
            print("package test: Xvfb did not start", flush=True)
            return 1
        add_local_cookie(xauth, cookie, number)
        # A runtime folder of the run's own: the accessibility bus's socket goes there, not to
        # ~/.cache/at-spi/bus, where another run's would replace it.
        runtime = os.path.join(work, "runtime")
        os.mkdir(runtime, 0o700)
        env = dict(os.environ, DISPLAY=":" + number, XAUTHORITY=xauth, TAMO_PACKAGE_WORK=work,
                   GDK_GL="disable", XDG_RUNTIME_DIR=runtime)
        denied = run(["xdpyinfo"], env=dict(env, XAUTHORITY=os.path.join(work, "none")))
        if denied.returncode == 0:
            print("package test: the display admits clients without the cookie", flush=True)
            return 1
        return subprocess.call(["dbus-run-session", "--", sys.executable, os.path.abspath(__file__)]
                               + argv, env=env)
    finally:
        xvfb.terminate()
        xvfb.wait()
        stop_strays(xauth)
        shutil.rmtree(work, ignore_errors=True)


def inner(argv):
    global WORK, DEB
    WORK = os.environ["TAMO_PACKAGE_WORK"]
    if argv[:1] == ["--deb"]:
        DEB = os.path.abspath(argv[1])
    loader = unittest.TestLoader()
    suite = unittest.TestSuite(loader.loadTestsFromTestCase(c) for c in
                               (PackageFile, Installed, InstallAndRemove, ThroughPkexec))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    if "TAMO_PACKAGE_WORK" in os.environ:
        sys.exit(inner(sys.argv[1:]))
    sys.exit(outer(sys.argv[1:]))
