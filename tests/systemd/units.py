"""StorSvc.service as the scenarios lay it out in the container, and what systemd says
about it: its own log of starts and stops, its jobs in the journal, the keeper's units."""

import json
import os
import shutil
import subprocess
import time

UNIT = "StorSvc.service"
UNIT_FILE = "/etc/systemd/system/" + UNIT
STATE = "/run/storsvc"           # the unit's log, and what its kinds keep between runs
LOG = STATE + "/log"
KEEPER_PATTERN = "tamo-updater-*"

_LOGGED_START = "/bin/sh -c 'echo start >> %s; exec sleep infinity'" % LOG
UNIT_FILES = {
    "plain": "[Service]\nExecStart=%s\nExecStop=/bin/sh -c 'echo stop >> %s'\n" % (_LOGGED_START, LOG),
    # A stop that takes seconds, well within its time limit.
    "slow stop": "[Service]\nExecStart=%s\nExecStop=/bin/sh -c 'echo stop >> %s; sleep 3'\nTimeoutStopSec=20\n"
                 % (_LOGGED_START, LOG),
    # Starts once; its first stop makes every later start fail (its command exits 1), which
    # systemd reports as a failed start job.
    "failing start": "[Service]\nType=oneshot\nRemainAfterExit=yes\n"
                     "ExecStart=/bin/sh -c 'echo start >> %s; test ! -e %s/refuse'\n"
                     "ExecStop=/bin/sh -c 'echo stop >> %s; touch %s/refuse'\n" % (LOG, STATE, LOG, STATE),
    # The first start after a stop fails, every later one succeeds: the program's own start
    # is refused, the keeper's, after the program has gone, is not.
    "refuses one start": "[Service]\nType=oneshot\nRemainAfterExit=yes\n"
                         "ExecStart=/bin/sh -c 'echo start >> %s; ! rm %s/refuse 2>/dev/null'\n"
                         "ExecStop=/bin/sh -c 'echo stop >> %s; touch %s/refuse'\n" % (LOG, STATE, LOG, STATE),
    # systemd refuses to stop it on request ("Operation refused, unit may not be stopped
    # manually"): the program's stop is refused, and the unit runs on.
    "refuses the stop": "[Unit]\nRefuseManualStop=yes\n\n[Service]\nExecStart=%s\n" % _LOGGED_START,
}


class Failure(AssertionError):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(probe, seconds, what, last=None):
    deadline = time.monotonic() + seconds
    while not probe():
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for %s%s" % (what, "; last: %r" % (last(),) if last else ""))
        time.sleep(0.05)


def systemctl(*args):
    return subprocess.run(["systemctl"] + list(args), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          text=True).stdout.strip()


def install_unit(kind, running):
    """StorSvc.service of the given kind (None: no such unit), started when `running`, its
    log emptied afterwards; the start limit's count begins anew."""
    if os.path.exists(UNIT_FILE):
        systemctl("stop", UNIT)
        if systemctl("is-active", UNIT) == "active":
            # One that refuses a stop on request.
            systemctl("kill", "--signal=SIGKILL", UNIT)
            wait_for(lambda: systemctl("is-active", UNIT) != "active", 10, "the unit to end")
        os.unlink(UNIT_FILE)
    shutil.rmtree(STATE, ignore_errors=True)
    os.makedirs(STATE)
    if kind is not None:
        os.makedirs(os.path.dirname(UNIT_FILE), exist_ok=True)
        with open(UNIT_FILE, "w") as f:
            f.write("[Unit]\nDescription=Storage service stand-in (%s)\n\n%s" % (kind, UNIT_FILES[kind]))
    subprocess.run(["systemctl", "daemon-reload"], check=True)
    subprocess.run(["systemctl", "reset-failed"], check=False, stderr=subprocess.DEVNULL)
    if kind is not None and running:
        subprocess.run(["systemctl", "start", UNIT], check=True)
        # A simple service counts as started once forked: its own line comes a moment later.
        wait_for(lambda: os.path.exists(LOG) and service_log() == ["start"], 5, "the unit's first start")
    open(LOG, "w").close()


def restart_quickly(times):
    """Restarts the running unit `times` times at once. A restart's start waits while the unit
    stops, so its stop does not start the start limit's count anew: every start counts
    (5 in 10 s by default); one it refuses fails here. The unit's log is emptied afterwards."""
    for _ in range(times):
        subprocess.run(["systemctl", "restart", UNIT], check=True, stdout=subprocess.DEVNULL)
    wait_for(lambda: service_log().count("start") == times, 5, "the unit's restarts")
    open(LOG, "w").close()


def service_log():
    with open(LOG) as f:
        return f.read().split()


def journal_cursor():
    out = subprocess.run(["journalctl", "-n", "0", "--show-cursor", "-q"], stdout=subprocess.PIPE,
                         text=True, check=True).stdout
    return out.strip().rpartition("cursor: ")[2]


def _jobs(cursor):
    out = subprocess.run(["journalctl", "--no-pager", "-o", "json", "--after-cursor", cursor, "_PID=1",
                          "UNIT=" + UNIT], stdout=subprocess.PIPE, text=True).stdout
    jobs = []
    for line in out.splitlines():
        entry = json.loads(line)
        if "JOB_RESULT" in entry:
            jobs.append((entry.get("JOB_TYPE"), entry["JOB_RESULT"]))
    return jobs


def unit_jobs(cursor):
    """The unit's jobs that systemd finished since the cursor, as its journal says:
    (type, result), in order; read until the journal has held still for a moment."""
    seen = _jobs(cursor)
    deadline = time.monotonic() + 3
    while time.monotonic() < deadline:
        time.sleep(0.3)
        now = _jobs(cursor)
        if now == seen:
            break
        seen = now
    return seen


def give_backs(cursor):
    """What became of the keeper's give-back units since the cursor, as the journal says:
    "ran" (finished) or "skipped" (its condition, the debt's marker, was not met), in order."""
    out = subprocess.run(["journalctl", "--no-pager", "-o", "json", "--after-cursor", cursor, "_PID=1"],
                         stdout=subprocess.PIPE, text=True).stdout
    seen = []
    for line in out.splitlines():
        entry = json.loads(line)
        unit = entry.get("UNIT", "")
        if not (unit.startswith("tamo-updater-") and unit.endswith("-give-back.service")):
            continue
        message = entry.get("MESSAGE", "")
        if "skipped because of an unmet condition" in message:
            seen.append("skipped")
        elif entry.get("JOB_TYPE") == "start" and entry.get("JOB_RESULT") == "done":
            seen.append("ran")
    return seen


def keeper_units():
    """The keeper's units systemd still has loaded: "name load active sub" each."""
    out = systemctl("list-units", "--all", "--plain", "--no-legend", "--no-pager", KEEPER_PATTERN)
    return [" ".join(line.split()[:4]) for line in out.splitlines() if line.strip()]
