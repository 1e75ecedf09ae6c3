#!/usr/bin/python3
'''A private system bus with a systemd double on it, for tests.

Starts a dbus-daemon with a system-type configuration on a socket in a fresh temporary
directory, and the double (systemd_template.py, on python3-dbusmock) on it. Programs
started with DBUS_SYSTEM_BUS_ADDRESS pointing there talk to the double instead of
systemd. Everything started is stopped by pid. Several may run side by side.

From Python (run with /usr/bin/python3; put this folder on sys.path):

    from private_system_bus import PrivateSystemBus
    with PrivateSystemBus(units={'StorSvc.service': 'active'}) as bus:
        env = bus.env()                  # os.environ + DBUS_SYSTEM_BUS_ADDRESS
        bus.set_unit('StorSvc.service', 'inactive')   # or load_state='not-found'/'masked'
        bus.remove_unit('StorSvc.service')            # the unit does not exist
        bus.set_error('StopUnit', 'org.freedesktop.DBus.Error.AccessDenied')  # '' clears
        bus.set_job_delay(ms)            # 0 at once, >0 after ms, <0 stays pending
        bus.set_start_fails('StorSvc.service')        # its start job fails, the unit "failed"
        bus.unit_state('StorSvc.service') -> ('loaded', 'active', 'running')
        bus.calls() -> [('LoadUnit', ['StorSvc.service']),
                        ('StopUnit', ['StorSvc.service', 'replace']), ...]
        bus.keeper_events() -> [('created', 'x.scope'), ('ended', 'x.scope'), ...]
        bus.clear_calls(); bus.reset()

    With udisks=[] (or a list of blocks), a UDisks2 double (udisks2_template.py) runs on
    the same bus; it really mounts, so start it inside the mount namespace meant to see it:
        bus.udisks_add_block('sdf1', os.makedev(7, 3), '/dev/loop3', 'ext4', 'TAMO',
                             {'Vendor': 'Ardento', 'Model': 'TAMO', 'Serial': 'TAMO0001', 'Size': 64 << 20},
                             {'Number': 1, 'Offset': 1 << 20, 'Size': 63 << 20})
        bus.udisks_set_mount_error('org.freedesktop.UDisks2.Error.NotAuthorized')  # '' clears
        bus.udisks_mount_calls() -> [('/org/freedesktop/UDisks2/block_devices/sdf1', {options})]

    With logind=True, a logind double (logind_template.py) runs on the same bus:
        bus.logind_locks() -> [('shutdown:sleep', who, why, 'block', still_held), ...]
        bus.logind_calls(); bus.logind_set_error('Inhibit', 'org.freedesktop.DBus.Error.AccessDenied')

From a program that holds a pipe to it (the processes are its children, so they are
reaped even where nothing else reaps orphans):

    private_system_bus.py serve [--unit StorSvc.service=active ...] [--logind]
        # prints the same export line as "start" below, then runs until its standard
        # input reaches end of file (or it gets SIGTERM), then stops both and exits

From a shell (the state lives in the directory named by TAMO_PRIVATE_BUS):

    eval "$(tests/dbus/private_system_bus.py start [--unit StorSvc.service=active ...])"
        # exports DBUS_SYSTEM_BUS_ADDRESS and TAMO_PRIVATE_BUS
    tests/dbus/private_system_bus.py unit StorSvc.service inactive [load_state]
    tests/dbus/private_system_bus.py remove StorSvc.service
    tests/dbus/private_system_bus.py error StopUnit org.freedesktop.DBus.Error.AccessDenied
    tests/dbus/private_system_bus.py delay 200
    tests/dbus/private_system_bus.py state StorSvc.service  # prints "loaded active running"
    tests/dbus/private_system_bus.py result StorSvc.service  # its Result: "start-limit-hit", ...
    tests/dbus/private_system_bus.py calls    # one line per call: "StopUnit StorSvc.service replace"
    tests/dbus/private_system_bus.py keeper   # what transient units did: "ended x.scope", ...
    tests/dbus/private_system_bus.py clear
    tests/dbus/private_system_bus.py logind-locks   # one line per lock: "held|released what mode who|why"
    tests/dbus/private_system_bus.py logind-calls
    tests/dbus/private_system_bus.py logind-error Inhibit org.freedesktop.DBus.Error.AccessDenied
    tests/dbus/private_system_bus.py stop     # stops both by pid, removes the directory
Exit status 0 on success, 2 on a usage error, 1 otherwise.
'''

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, '..', 'tools'))
import procs  # noqa: E402

TEMPLATE = os.path.join(HERE, 'systemd_template.py')
UDISKS_TEMPLATE = os.path.join(HERE, 'udisks2_template.py')
LOGIND_TEMPLATE = os.path.join(HERE, 'logind_template.py')
LOGIND = 'org.freedesktop.login1'
LOGIND_PATH = '/org/freedesktop/login1'
UDISKS = 'org.freedesktop.UDisks2'
UDISKS_PATH = '/org/freedesktop/UDisks2'
CONFIG = os.path.join(HERE, 'system-bus.conf')
PYTHON = '/usr/bin/python3'
SYSTEMD = 'org.freedesktop.systemd1'
MANAGER_PATH = '/org/freedesktop/systemd1'
MOCK_IFACE = 'org.freedesktop.DBus.Mock'
NO_SUCH_UNIT = 'org.freedesktop.systemd1.NoSuchUnit'


def _gone(pid):
    # A process that is not our child may stay a zombie when nothing reaps it.
    try:
        with open('/proc/%d/stat' % pid) as f:
            return f.read().rsplit(')', 1)[1].split()[0] == 'Z'
    except OSError:
        return True


def _stop_pid(pid, timeout=5.0):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            done, _ = os.waitpid(pid, os.WNOHANG)
            if done:
                return
        except ChildProcessError:
            # Not our child (shell use): poll until it is gone.
            if _gone(pid):
                return
        time.sleep(0.02)
    try:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    except (ProcessLookupError, ChildProcessError):
        pass


class PrivateSystemBus:
    def __init__(self, units=None, job_delay=0, directory=None, udisks=None, logind=False):
        self.units = dict(units or {})
        self.udisks = udisks    # None: no UDisks2 on the bus; a list of blocks: its double
        self.logind = logind    # whether a logind double runs on the bus
        self.job_delay = job_delay
        self.dir = directory
        self.address = None
        self.pids = []
        self._conn = None
        self._procs = []   # children of this object, reaped by it
        if directory:
            self._load_state()

    # -- life cycle ---------------------------------------------------------------
    def start(self, detach=False):
        self.dir = tempfile.mkdtemp(prefix='tamo-bus-')
        socket = os.path.join(self.dir, 'system_bus_socket')
        popen = dict(start_new_session=detach, stdin=subprocess.DEVNULL)
        try:
            with open(os.path.join(self.dir, 'bus.log'), 'wb') as log:
                daemon = subprocess.Popen(
                    ['dbus-daemon', '--config-file=' + CONFIG, '--address=unix:path=' + socket,
                     '--nofork', '--nopidfile', '--print-address=1'],
                    stdout=subprocess.PIPE, stderr=log, **popen)
            self._adopt(daemon)
            self.address = daemon.stdout.readline().decode().strip()
            daemon.stdout.close()
            if not self.address:
                raise RuntimeError('dbus-daemon did not start')
            env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=self.address)
            params = json.dumps({'units': self.units, 'job_delay': self.job_delay})
            with open(os.path.join(self.dir, 'double.log'), 'wb') as log:
                double = subprocess.Popen(
                    [PYTHON, '-m', 'dbusmock', '--template', TEMPLATE, '-p', params],
                    env=env, stdout=log, stderr=subprocess.STDOUT, **popen)
            self._adopt(double)
            self._save_state()
            self._wait_for_double(double)
            if self.udisks is not None:
                with open(os.path.join(self.dir, 'udisks.log'), 'wb') as log:
                    udisks = subprocess.Popen(
                        [PYTHON, '-m', 'dbusmock', '--template', UDISKS_TEMPLATE,
                         '-p', json.dumps({'blocks': self.udisks})],
                        env=env, stdout=log, stderr=subprocess.STDOUT, **popen)
                self._adopt(udisks)
                self._save_state()
                self._wait_for_name(udisks, UDISKS, 'udisks.log')
            if self.logind:
                with open(os.path.join(self.dir, 'logind.log'), 'wb') as log:
                    logind = subprocess.Popen([PYTHON, '-m', 'dbusmock', '--template', LOGIND_TEMPLATE],
                                              env=env, stdout=log, stderr=subprocess.STDOUT, **popen)
                self._adopt(logind)
                self._save_state()
                self._wait_for_name(logind, LOGIND, 'logind.log')
        except BaseException:
            self.stop()
            raise
        if detach:
            # Whoever runs "stop" later ends them by pid.
            for proc in self._procs:
                proc.returncode = 0
            self._procs = []
        return self

    def _adopt(self, proc):
        self._procs.append(proc)
        self.pids.append(proc.pid)

    def _wait_for_double(self, double):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if double.poll() is not None:
                raise RuntimeError('systemd double exited: ' + self._double_log())
            try:
                if self._bus().name_has_owner(SYSTEMD):
                    return
            except Exception:
                pass
            time.sleep(0.05)
        raise RuntimeError('systemd double did not appear: ' + self._double_log())

    def _wait_for_name(self, proc, name, log):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                break
            try:
                if self._bus().name_has_owner(name):
                    return
            except Exception:
                pass
            time.sleep(0.05)
        with open(os.path.join(self.dir, log), errors='replace') as f:
            raise RuntimeError('%s double did not appear: %s' % (name, f.read()[-2000:]))

    def _double_log(self):
        try:
            with open(os.path.join(self.dir, 'double.log')) as f:
                return f.read()[-2000:]
        except OSError:
            return ''

    def stop(self):
        if self._conn is not None:
            try:
                self._conn.close()
            except Exception:
                pass
            self._conn = None
        # The double first, then the bus it is on.
        for proc in reversed(self._procs):
            procs.stop(proc)
        if not self._procs:
            for pid in reversed(self.pids):
                _stop_pid(pid)
        self._procs = []
        self.pids = []
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _save_state(self):
        with open(os.path.join(self.dir, 'state.json'), 'w') as f:
            json.dump({'address': self.address, 'pids': self.pids}, f)

    def _load_state(self):
        with open(os.path.join(self.dir, 'state.json')) as f:
            state = json.load(f)
        self.address = state['address']
        self.pids = state['pids']

    def env(self, base=None):
        env = dict(os.environ if base is None else base)
        env['DBUS_SYSTEM_BUS_ADDRESS'] = self.address
        return env

    # -- scripting and inspection ---------------------------------------------------
    def _bus(self):
        if self._conn is None:
            import dbus
            self._conn = dbus.bus.BusConnection(self.address)
        return self._conn

    def _mock(self):
        import dbus
        return dbus.Interface(self._bus().get_object(SYSTEMD, MANAGER_PATH), MOCK_IFACE)

    def set_unit(self, name, active_state, load_state='loaded', sub_state=''):
        self._mock().SetUnit(name, load_state, active_state, sub_state)

    def remove_unit(self, name):
        self._mock().RemoveUnit(name)

    def set_error(self, method, error_name):
        self._mock().SetError(method, error_name)

    def set_job_delay(self, ms):
        self._mock().SetJobDelay(int(ms))

    def set_start_fails(self, name, fails=True):
        self._mock().SetStartFails(name, bool(fails))

    def unit_result(self, name):
        """The unit's service Result ("success", "exit-code", "start-limit-hit"), read from
        its object, not through a Manager call."""
        import dbus
        obj = self._bus().get_object(SYSTEMD, MANAGER_PATH + '/unit/' + ''.join(
            c if c.isascii() and c.isalnum() else '_%02x' % ord(c) for c in name))
        return str(obj.Get('org.freedesktop.systemd1.Service', 'Result', dbus_interface=dbus.PROPERTIES_IFACE))

    def unit_state(self, name):
        """(LoadState, ActiveState, SubState) of the unit as the double shows it. A unit the
        double does not hold reads as systemd shows it; any other error is raised."""
        import dbus
        # Asked of the double itself: a Manager call would show up in the call record.
        try:
            return tuple(str(v) for v in self._mock().GetUnitState(name))
        except dbus.exceptions.DBusException as err:
            if err.get_dbus_name() != NO_SUCH_UNIT:
                raise
            return ('not-found', 'inactive', 'dead')

    def _udisks_mock(self):
        import dbus
        return dbus.Interface(self._bus().get_object(UDISKS, UDISKS_PATH), MOCK_IFACE)

    def udisks_add_block(self, name, device_number, source, fs_type, label, drive, partition):
        """A block object for the UDisks2 double (udisks2_template.py: AddBlock)."""
        import dbus

        def typed(props):
            out = dbus.Dictionary({}, signature='sv')
            for key, value in props.items():
                if isinstance(value, bool):
                    out[key] = dbus.Boolean(value)
                elif isinstance(value, int):
                    out[key] = dbus.UInt64(value)
                else:
                    out[key] = dbus.String(value)
            return out
        self._udisks_mock().AddBlock(name, dbus.UInt64(device_number), source, fs_type, label, typed(drive),
                                     typed(partition))

    def udisks_set_mount_error(self, error_name):
        self._udisks_mock().SetMountError(error_name)

    def udisks_mount_calls(self):
        return [(str(path), {str(k): v for k, v in options.items()})
                for path, options in self._udisks_mock().GetMountCalls()]

    def _logind_mock(self):
        import dbus
        return dbus.Interface(self._bus().get_object(LOGIND, LOGIND_PATH), MOCK_IFACE)

    def logind_locks(self):
        return [(str(what), str(who), str(why), str(mode), bool(held))
                for what, who, why, mode, held in self._logind_mock().GetLocks()]

    def logind_calls(self):
        return [(str(m), [str(a) for a in args]) for m, args in self._logind_mock().GetCalls()]

    def logind_set_error(self, method, error_name):
        self._logind_mock().SetError(method, error_name)

    def calls(self):
        return [(str(m), [str(a) for a in args]) for m, args in self._mock().GetCalls()]

    def keeper_events(self):
        """What transient units did: [("created", scope), ("ended", scope), ("ran", unit), ...]."""
        return [(str(what), str(unit)) for what, unit in self._mock().GetKeeperEvents()]

    def clear_calls(self):
        self._mock().ClearCalls()

    def reset(self):
        self._mock().Reset()


def _main(argv):
    usage = __doc__.split('From a shell', 1)[1]
    if not argv:
        sys.stderr.write('usage:' + usage)
        return 2
    cmd, args = argv[0], argv[1:]
    if cmd in ('start', 'serve'):
        units = {}
        logind = False
        it = iter(args)
        for a in it:
            if a == '--unit':
                name, _, state = next(it, '').partition('=')
                units[name] = state or 'active'
            elif a == '--logind':
                logind = True
            else:
                sys.stderr.write('usage:' + usage)
                return 2
        bus = PrivateSystemBus(units=units, logind=logind).start(detach=cmd == 'start')
        print("export DBUS_SYSTEM_BUS_ADDRESS='%s'; export TAMO_PRIVATE_BUS='%s'" % (bus.address, bus.dir),
              flush=True)
        if cmd == 'serve':
            signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
            try:
                sys.stdin.read()
            finally:
                bus.stop()
        return 0
    directory = os.environ.get('TAMO_PRIVATE_BUS')
    if not directory or not os.path.isdir(directory):
        sys.stderr.write('private_system_bus: TAMO_PRIVATE_BUS names no running bus\n')
        return 1
    bus = PrivateSystemBus(directory=directory)
    if cmd == 'stop':
        bus.stop()
    elif cmd == 'unit' and len(args) in (2, 3):
        bus.set_unit(args[0], args[1], *(args[2:] or ['loaded']))
    elif cmd == 'remove' and len(args) == 1:
        bus.remove_unit(args[0])
    elif cmd == 'error' and len(args) in (1, 2):
        bus.set_error(args[0], args[1] if len(args) == 2 else '')
    elif cmd == 'delay' and len(args) == 1:
        bus.set_job_delay(int(args[0]))
    elif cmd == 'start-fails' and len(args) == 2:
        bus.set_start_fails(args[0], args[1] == 'yes')
    elif cmd == 'result' and len(args) == 1:
        print(bus.unit_result(args[0]))
    elif cmd == 'state' and len(args) == 1:
        print(' '.join(bus.unit_state(args[0])))
    elif cmd == 'calls' and not args:
        for method, margs in bus.calls():
            print(' '.join([method] + margs))
    elif cmd == 'keeper' and not args:
        for what, unit in bus.keeper_events():
            print(what, unit)
    elif cmd == 'clear' and not args:
        bus.clear_calls()
    elif cmd == 'reset' and not args:
        bus.reset()
    elif cmd == 'logind-locks' and not args:
        for what, who, why, mode, held in bus.logind_locks():
            print('%s %s %s %s|%s' % ('held' if held else 'released', what, mode, who, why))
    elif cmd == 'logind-calls' and not args:
        for method, margs in bus.logind_calls():
            print('|'.join([method] + margs))
    elif cmd == 'logind-error' and len(args) in (1, 2):
        bus.logind_set_error(args[0], args[1] if len(args) == 2 else '')
    else:
        sys.stderr.write('usage:' + usage)
        return 2
    return 0


if __name__ == '__main__':
    sys.exit(_main(sys.argv[1:]))
