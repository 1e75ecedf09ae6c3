'''A systemd double for a private system bus (python3-dbusmock template).

It answers the Manager calls a service controller makes the way systemd does:
LoadUnit hands out a unit object also for a unit that does not exist (LoadState
"not-found"); GetUnit answers NoSuchUnit for it; StartUnit/StopUnit check the job mode,
answer NoSuchUnit for a missing unit and UnitMasked for a masked one, and otherwise
return a job object path (JobNew, then JobRemoved "done"); the unit's ActiveState and
SubState move through activating/deactivating to active/inactive; a start of an active
unit and a stop of an inactive one are accepted as jobs that change nothing, as
systemd does. A start of a unit that is still stopping is queued, as systemd queues it:
the job waits until the unit has left "deactivating", then the unit starts.
Services carry systemd's default TimeoutStartUSec and TimeoutStopUSec (90 s).

A unit's start limit is systemd's default, 5 starts in 10 s, counted as systemd 252 counts
them: only starts that begin to activate the unit count (a start of an active unit does
not; a start queued behind a stop counts twice, when it is queued and when it runs); the
window opens at the first counted start and the 6th start within it is refused: StartUnit
still answers a job, the unit goes failed at once, with Result "start-limit-hit" (an
earlier failure's Result stays), and the job is removed with "failed". It stays refused
until 10 s after the window opened, refused starts not counting. A clean end with no start
waiting (a stop job, or the service exiting successfully) starts the count anew, and so do
ResetFailedUnit and ResetFailed, which also make a failed unit inactive again; a failure
(the service killed, its command failing) or a stop of the failed unit does not.
A failed start command leaves Result "exit-code"; a start that begins sets it to "success".

StartTransientUnit creates a scope as systemd does: its PIDs must exist (the double then
watches them through pidfds; a scope ends when the last is gone, by whatever end, a zombie
counting as gone), the name must be new (UnitExists), the mode known, every property one
systemd takes for that unit type (PropertyReadOnly otherwise). Auxiliary units are created
loaded and inactive. A unit that ends successfully starts its OnSuccess= units, one that
fails its OnFailure= units. A one-shot service's conditions are checked when its job runs:
one that fails skips the unit (no state change, nothing triggered); otherwise its ExecStart=
commands really run here, and their exit status decides success; "systemctl start
--no-block UNIT" among them (systemctl cannot run without a systemd) queues the start as
systemd does when systemctl asks for it (exit status 5 for a unit that is not loaded).
CollectMode=inactive-or-failed removes the units once they are inactive, except, as systemd
252 was seen to keep them: a unit whose success started an ordinary unit through
OnSuccess=, and the unit whose end had started it, stay loaded, inactive.

Scripting, on org.freedesktop.DBus.Mock at /org/freedesktop/systemd1:
  SetUnit(name, load_state, active_state, sub_state)  lay out a unit ("" sub: derived)
  RemoveUnit(name)                  the unit no longer exists
  SetJobDelay(ms)                   0: jobs finish before the reply; >0: after ms;
                                    <0: never (the unit stays activating/deactivating)
  SetError(method, error_name)      every call of that Manager method fails ("" clears)
  SetStartFails(name, fails)        the unit's start command fails: a start job is accepted,
                                    the unit goes activating, then failed (job result "failed"),
                                    as systemd runs a service whose command exits non-zero
  GetCalls() -> a(sas)              Manager calls seen, in order: (method, arguments)
  GetUnitState(name) -> (sss)       LoadState, ActiveState, SubState of the unit's object;
                                    NoSuchUnit when there is none (not recorded as a call)
  GetKeeperEvents() -> a(ss)        what transient units did, in order: ("created", scope),
                                    ("ended", scope), ("skipped", unit) (a condition failed),
                                    ("ran", unit), ("start", unit) (a job OnSuccess=/OnFailure=
                                    queued), ("collected", unit)
  ClearCalls()
  Reset()                           no units, no errors, no calls, delay 0
Parameters (-p JSON): {"units": {"StorSvc.service": "active", ...}, "job_delay": 0}
'''

import os
import re
import subprocess
import time

import dbus
import dbus.exceptions
from gi.repository import GLib

from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.freedesktop.systemd1'
MAIN_OBJ = '/org/freedesktop/systemd1'
MAIN_IFACE = 'org.freedesktop.systemd1.Manager'
SYSTEM_BUS = True

UNIT_IFACE = 'org.freedesktop.systemd1.Unit'
SERVICE_IFACE = 'org.freedesktop.systemd1.Service'
JOB_IFACE = 'org.freedesktop.systemd1.Job'

START_MODES = {'replace', 'fail', 'isolate', 'ignore-dependencies', 'ignore-requirements'}
STOP_MODES = {'replace', 'fail', 'ignore-dependencies', 'ignore-requirements'}
SUB_STATES = {'active': 'running', 'reloading': 'reload', 'inactive': 'dead', 'failed': 'failed',
              'activating': 'start', 'deactivating': 'stop-sigterm'}
UNIT_NAME = re.compile(r'^[A-Za-z0-9:_.\\@-]+\.(service|socket|target|mount|timer|path|slice|scope)$')


def bus_error(name, message):
    return dbus.exceptions.DBusException(message, name=name)


def unit_path(name):
    # systemd's object path label escaping: every byte but [A-Za-z0-9] becomes _xx.
    out = ''
    for b in name.encode():
        c = chr(b)
        out += c if c.isascii() and c.isalnum() else '_%02x' % b
    return MAIN_OBJ + '/unit/' + out


def load(mock, parameters):
    mock.AddProperties(MAIN_IFACE, {'Version': dbus.String('252-double', variant_level=1)})
    reset(mock)
    mock.job_delay = int(parameters.get('job_delay', 0))
    for name, active in parameters.get('units', {}).items():
        set_unit(mock, name, 'loaded', active, '')


def reset(mock):
    for name in list(getattr(mock, 'units', {})):
        drop_unit(mock, name)
    mock.units = {}       # name -> {'load': ..., 'active': ..., 'sub': ...}
    mock.errors = {}      # Manager method -> D-Bus error name
    mock.calls = []       # (method, [args])
    mock.job_delay = 0
    mock.next_job = getattr(mock, "next_job", 1)  # ids go on rising, as systemd's do: a job left pending keeps its object
    mock.next_pid = 4000
    mock.waiting = {}     # unit name -> starts queued until it has stopped
    for watch, fd in getattr(mock, 'pid_watches', {}).items():
        GLib.source_remove(watch)
        os.close(fd)
    mock.pid_watches = {}  # GLib source -> pidfd, for the processes of scopes still running
    mock.triggered_by = {}  # transient unit -> the unit whose OnSuccess=/OnFailure= started it
    mock.pinned = set()     # transient units systemd keeps loaded after they ended
    mock.start_fails = set()  # units whose start command fails
    mock.results = {}     # unit -> its service Result ("success" when absent)
    mock.start_counts = {}  # unit -> [window opened (monotonic s), starts counted in it]
    mock.start_limit = (5, 10.0)  # systemd's DefaultStartLimitBurst=, DefaultStartLimitIntervalSec=
    mock.transient = {}   # transient unit name -> its properties (python values)
    mock.keeper_events = []


def drop_unit(mock, name):
    path = unit_path(name)
    if path in mockobject.objects:
        mock.RemoveObject(path)


def unit_object(mock, name):
    '''The unit's object, created on first use with the unit's current record.'''
    path = unit_path(name)
    rec = mock.units.get(name, {'load': 'not-found', 'active': 'inactive', 'sub': 'dead'})
    if path not in mockobject.objects:
        mock.AddObject(path, UNIT_IFACE, {
            'Id': dbus.String(name),
            'Names': dbus.Array([name], signature='s'),
            'Description': dbus.String(name),
            'LoadState': dbus.String(rec['load']),
            'ActiveState': dbus.String(rec['active']),
            'SubState': dbus.String(rec['sub']),
            'StartLimitBurst': dbus.UInt32(mock.start_limit[0]),
            'StartLimitIntervalUSec': dbus.UInt64(int(mock.start_limit[1] * 1000 * 1000)),
        }, [])
        mockobject.objects[path].AddProperties(SERVICE_IFACE, {
            'MainPID': dbus.UInt32(rec.get('pid', 0)),
            'Result': dbus.String(mock.results.get(name, 'success')),
            'TimeoutStartUSec': dbus.UInt64(90 * 1000 * 1000),
            'TimeoutStopUSec': dbus.UInt64(90 * 1000 * 1000),
        })
    return path, mockobject.objects[path]


def publish(mock, name):
    '''Pushes the unit's record onto its object (emits PropertiesChanged).'''
    rec = mock.units[name]
    path = unit_path(name)
    if path not in mockobject.objects:
        return
    obj = mockobject.objects[path]
    obj.UpdateProperties(UNIT_IFACE, {
        'LoadState': dbus.String(rec['load']),
        'ActiveState': dbus.String(rec['active']),
        'SubState': dbus.String(rec['sub']),
    })
    obj.UpdateProperties(SERVICE_IFACE, {'MainPID': dbus.UInt32(rec.get('pid', 0)),
                                         'Result': dbus.String(mock.results.get(name, 'success'))})


def set_unit(mock, name, load_state, active, sub):
    before = mock.units.get(name, {}).get('active')
    rec = {'load': load_state, 'active': active, 'sub': sub or SUB_STATES.get(active, 'dead')}
    if active in ('active', 'reloading', 'deactivating'):
        rec['pid'] = mock.next_pid
        mock.next_pid += 1
    mock.units[name] = rec
    if active == 'inactive' and before in ('active', 'reloading', 'activating', 'deactivating') \
            and not mock.waiting.get(name):
        # A clean end with no start waiting: the start limit's count begins anew.
        mock.start_counts.pop(name, None)
    unit_object(mock, name)
    publish(mock, name)
    if before == 'deactivating' and active != 'deactivating':
        # The stop is over: the starts queued behind it run now.
        for begin in mock.waiting.pop(name, []):
            GLib.idle_add(begin)


def queue_start(mock, name):
    '''A start of a unit that is still stopping: systemd tries the job at once (a start the
    limit counts, or refuses), then it waits for the stop to end and counts once more.'''
    if not start_allowed(mock, name):
        return refused_start(mock, name)
    job_id = mock.next_job
    mock.next_job += 1
    job_path = '%s/job/%d' % (MAIN_OBJ, job_id)
    mock.AddObject(job_path, JOB_IFACE, {
        'Id': dbus.UInt32(job_id),
        'Unit': dbus.Struct((name, dbus.ObjectPath(unit_path(name))), signature='so'),
        'JobType': dbus.String('start'),
        'State': dbus.String('waiting'),
    }, [])
    mock.EmitSignal(MAIN_IFACE, 'JobNew', 'uos', [dbus.UInt32(job_id), dbus.ObjectPath(job_path), name])

    def finish(result):
        if job_path in mockobject.objects:
            mock.RemoveObject(job_path)
        mock.EmitSignal(MAIN_IFACE, 'JobRemoved', 'uoss',
                        [dbus.UInt32(job_id), dbus.ObjectPath(job_path), name, result])

    def begin():
        rec = mock.units.get(name)
        if rec is None:
            finish('canceled')
            return False
        if rec['active'] in ('active', 'reloading', 'activating'):
            finish('done')
            return False
        if not start_allowed(mock, name):
            fail_result(mock, name, 'start-limit-hit')
            set_unit(mock, name, rec['load'], 'failed', '')
            finish('failed')
            return False
        if job_path in mockobject.objects:
            mockobject.objects[job_path].UpdateProperties(JOB_IFACE, {'State': dbus.String('running')})
        mock.results[name] = 'success'
        set_unit(mock, name, rec['load'], 'activating', '')

        def started():
            if name in mock.units:
                set_unit(mock, name, mock.units[name]['load'], 'active', '')
            finish('done')
            return False

        if mock.job_delay == 0:
            started()
        elif mock.job_delay > 0:
            GLib.timeout_add(mock.job_delay, started)
        return False

    mock.waiting.setdefault(name, []).append(begin)
    return job_path


def start_allowed(mock, name):
    '''Counts a start that begins to activate the unit; False when its start limit refuses
    it (systemd's ratelimit: the window opens at the first start, refused ones count not).'''
    burst, interval = mock.start_limit
    now = time.monotonic()
    count = mock.start_counts.get(name)
    if count is None or now > count[0] + interval:
        count = mock.start_counts[name] = [now, 0]
    if count[1] >= burst:
        return False
    count[1] += 1
    return True


def fail_result(mock, name, result):
    '''A failure's Result; as systemd keeps the first one, an earlier failure's stays.'''
    if mock.results.get(name, 'success') == 'success':
        mock.results[name] = result


def refused_start(mock, name):
    '''Refused before anything runs: the unit fails as soon as the job runs.'''
    fail_result(mock, name, 'start-limit-hit')
    return run_job(mock, name, 'start', None, 'failed', 'failed')


def start_job(mock, name):
    '''The job of a start that activates the (inactive or failed) unit.'''
    if not start_allowed(mock, name):
        return refused_start(mock, name)
    mock.results[name] = 'success'
    if name in mock.start_fails:
        return run_job(mock, name, 'start', 'activating', 'failed', 'failed')
    return run_job(mock, name, 'start', 'activating', 'active')


def log_call(mock, method, *args):
    mock.calls.append((method, [str(a) for a in args]))
    error = mock.errors.get(method)
    if error:
        raise bus_error(error, 'Refused by the test: %s' % error)


def check_name(name):
    if not UNIT_NAME.match(name):
        raise bus_error('org.freedesktop.DBus.Error.InvalidArgs', 'Unit name %s is not valid.' % name)


def held_unit(mock, name):
    '''The unit's record; NoSuchUnit, as systemd answers for a unit it does not hold.'''
    rec = mock.units.get(name)
    if rec is None or rec['load'] == 'not-found':
        raise bus_error('org.freedesktop.systemd1.NoSuchUnit', 'Unit %s not loaded.' % name)
    return rec


def loaded_unit(mock, name):
    rec = mock.units.get(name)
    if rec is None or rec['load'] == 'not-found':
        raise bus_error('org.freedesktop.systemd1.NoSuchUnit', 'Unit %s not found.' % name)
    if rec['load'] == 'masked':
        raise bus_error('org.freedesktop.systemd1.UnitMasked', 'Unit %s is masked.' % name)
    return rec


def run_job(mock, name, job_type, pending, final, result='done'):
    '''Queues a job: the unit enters its pending state, then its final one.'''
    job_id = mock.next_job
    mock.next_job += 1
    job_path = '%s/job/%d' % (MAIN_OBJ, job_id)
    upath = unit_path(name)
    mock.AddObject(job_path, JOB_IFACE, {
        'Id': dbus.UInt32(job_id),
        'Unit': dbus.Struct((name, dbus.ObjectPath(upath)), signature='so'),
        'JobType': dbus.String(job_type),
        'State': dbus.String('running'),
    }, [])
    mock.EmitSignal(MAIN_IFACE, 'JobNew', 'uos', [dbus.UInt32(job_id), dbus.ObjectPath(job_path), name])
    rec = mock.units[name]

    def land():
        if job_type == 'stop' and mock.units[name]['active'] == 'failed':
            return   # a start refused meanwhile left it failed
        if final == 'failed':
            fail_result(mock, name, 'exit-code')
        set_unit(mock, name, rec['load'], final, '')

    def finish():
        if final is not None and name in mock.units:
            land()
        if job_path in mockobject.objects:
            mock.RemoveObject(job_path)
        mock.EmitSignal(MAIN_IFACE, 'JobRemoved', 'uoss',
                        [dbus.UInt32(job_id), dbus.ObjectPath(job_path), name, result])
        return False

    if final is None or pending is None:
        # Nothing to run (or refused before running): the job ends at once.
        GLib.idle_add(finish)
        return job_path
    set_unit(mock, name, rec['load'], pending, '')
    if mock.job_delay == 0:
        land()
        GLib.idle_add(finish)
        return job_path
    if mock.job_delay > 0:
        GLib.timeout_add(mock.job_delay, finish)
    return job_path


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='o')
def LoadUnit(self, name):
    log_call(self, 'LoadUnit', name)
    check_name(name)
    path, _ = unit_object(self, name)
    return dbus.ObjectPath(path)


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='o')
def GetUnit(self, name):
    log_call(self, 'GetUnit', name)
    check_name(name)
    held_unit(self, name)
    path, _ = unit_object(self, name)
    return dbus.ObjectPath(path)


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o')
def StartUnit(self, name, mode):
    log_call(self, 'StartUnit', name, mode)
    check_name(name)
    if mode not in START_MODES:
        raise bus_error('org.freedesktop.DBus.Error.InvalidArgs', 'Job mode %s invalid.' % mode)
    rec = loaded_unit(self, name)
    if rec['active'] in ('active', 'reloading', 'activating'):
        return dbus.ObjectPath(run_job(self, name, 'start', None, None))
    if rec['active'] == 'deactivating':
        return dbus.ObjectPath(queue_start(self, name))
    return dbus.ObjectPath(start_job(self, name))


@dbus.service.method(MAIN_IFACE, in_signature='ss', out_signature='o')
def StopUnit(self, name, mode):
    log_call(self, 'StopUnit', name, mode)
    check_name(name)
    if mode not in STOP_MODES:
        raise bus_error('org.freedesktop.DBus.Error.InvalidArgs', 'Job mode %s invalid.' % mode)
    rec = held_unit(self, name)
    if rec['active'] in ('inactive', 'failed', 'deactivating'):
        return dbus.ObjectPath(run_job(self, name, 'stop', None, None))
    return dbus.ObjectPath(run_job(self, name, 'stop', 'deactivating', 'inactive'))


def reset_failed(mock, name):
    mock.start_counts.pop(name, None)
    mock.results.pop(name, None)
    rec = mock.units[name]
    if rec['active'] == 'failed':
        set_unit(mock, name, rec['load'], 'inactive', '')
    else:
        publish(mock, name)


@dbus.service.method(MAIN_IFACE, in_signature='s', out_signature='')
def ResetFailedUnit(self, name):
    log_call(self, 'ResetFailedUnit', name)
    check_name(name)
    held_unit(self, name)
    reset_failed(self, name)


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='')
def ResetFailed(self):
    log_call(self, 'ResetFailed')
    for name in list(self.units):
        reset_failed(self, name)


@dbus.service.method(MOCK_IFACE, in_signature='ssss')
def SetUnit(self, name, load_state, active, sub):
    set_unit(self, str(name), str(load_state), str(active), str(sub))


@dbus.service.method(MOCK_IFACE, in_signature='s')
def RemoveUnit(self, name):
    self.units.pop(str(name), None)
    drop_unit(self, str(name))


@dbus.service.method(MOCK_IFACE, in_signature='i')
def SetJobDelay(self, ms):
    self.job_delay = int(ms)


@dbus.service.method(MOCK_IFACE, in_signature='sb')
def SetStartFails(self, name, fails):
    if fails:
        self.start_fails.add(str(name))
    else:
        self.start_fails.discard(str(name))


@dbus.service.method(MOCK_IFACE, in_signature='ss')
def SetError(self, method, error_name):
    if error_name:
        self.errors[str(method)] = str(error_name)
    else:
        self.errors.pop(str(method), None)


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='sss')
def GetUnitState(self, name):
    path = unit_path(str(name))
    if path not in mockobject.objects:
        # Never loaded, or removed: what systemd's GetUnit answers for a unit it does not hold.
        raise bus_error('org.freedesktop.systemd1.NoSuchUnit', 'Unit %s not loaded.' % name)
    props = mockobject.objects[path].props[UNIT_IFACE]
    return tuple(props[p] for p in ('LoadState', 'ActiveState', 'SubState'))


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(sas)')
def GetCalls(self):
    return dbus.Array([dbus.Struct((m, dbus.Array(a, signature='s')), signature='sas')
                       for m, a in self.calls], signature='(sas)')


@dbus.service.method(MOCK_IFACE, in_signature='')
def ClearCalls(self):
    self.calls = []


@dbus.service.method(MOCK_IFACE, in_signature='')
def Reset(self):
    reset(self)


# -- transient units ----------------------------------------------------------------------

UNIT_PROPERTIES = {'Description', 'CollectMode', 'OnSuccess', 'OnFailure', 'Conditions', 'Asserts',
                   'Wants', 'Requires', 'After', 'Before', 'BindsTo', 'PartOf', 'Conflicts',
                   'OnSuccessJobMode', 'OnFailureJobMode', 'AddRef'}
SCOPE_PROPERTIES = UNIT_PROPERTIES | {'PIDs', 'Slice', 'Delegate', 'TimeoutStopUSec', 'KillMode'}
SERVICE_PROPERTIES = UNIT_PROPERTIES | {'Type', 'ExecStart', 'ExecStop', 'RemainAfterExit',
                                        'Environment', 'User', 'Group', 'Slice'}
COLLECT_MODES = {'inactive', 'inactive-or-failed'}
SERVICE_TYPES = {'simple', 'exec', 'forking', 'oneshot', 'dbus', 'notify', 'idle'}


def unpack(value):
    if isinstance(value, (dbus.Array, list)):
        return [unpack(v) for v in value]
    if isinstance(value, (dbus.Struct, tuple)):
        return tuple(unpack(v) for v in value)
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath)):
        return str(value)
    if isinstance(value, (dbus.Byte, dbus.Int16, dbus.Int32, dbus.Int64, dbus.UInt16, dbus.UInt32,
                          dbus.UInt64)):
        return int(value)
    return value


def transient_properties(name, properties):
    kind = name.rsplit('.', 1)[1]
    allowed = {'scope': SCOPE_PROPERTIES, 'service': SERVICE_PROPERTIES}.get(kind)
    if allowed is None:
        raise bus_error('org.freedesktop.DBus.Error.InvalidArgs',
                        'Unit type %s does not support transient units.' % kind)
    props = {}
    for key, value in properties:
        key = str(key)
        if key not in allowed:
            raise bus_error('org.freedesktop.DBus.Error.PropertyReadOnly',
                            'Cannot set property %s, or unknown property.' % key)
        value = unpack(value)
        if key in ('OnSuccess', 'OnFailure', 'Wants', 'Requires', 'After', 'Before'):
            for unit in value:
                check_name(unit)
            value = props.get(key, []) + value
        elif key == 'CollectMode' and value not in COLLECT_MODES:
            raise bus_error('org.freedesktop.DBus.Error.InvalidArgs', 'Invalid collect mode: %s' % value)
        elif key == 'Type' and value not in SERVICE_TYPES:
            raise bus_error('org.freedesktop.DBus.Error.InvalidArgs', 'Invalid service type %s' % value)
        elif key == 'Conditions':
            for kind_, _trigger, _negate, parameter in value:
                if kind_ != 'ConditionPathExists':
                    raise bus_error('org.freedesktop.DBus.Error.InvalidArgs', 'Invalid condition type: %s' % kind_)
                if not parameter.startswith('/'):
                    raise bus_error('org.freedesktop.DBus.Error.InvalidArgs', 'Path %s is not absolute.' % parameter)
            value = props.get(key, []) + value
        elif key == 'ExecStart':
            for path, argv, _ignore in value:
                if not path.startswith('/') or not argv:
                    raise bus_error('org.freedesktop.DBus.Error.InvalidArgs', 'Invalid ExecStart= %s' % path)
            value = props.get(key, []) + value
        props[key] = value
    if kind == 'scope':
        if not props.get('PIDs'):
            raise bus_error('org.freedesktop.DBus.Error.InvalidArgs', 'Scope %s has no PIDs. Refusing.' % name)
    elif not props.get('ExecStart'):
        raise bus_error('org.freedesktop.DBus.Error.InvalidArgs',
                        'Service %s has no ExecStart= setting. Refusing.' % name)
    return props


def keeper_event(mock, what, name):
    mock.keeper_events.append((what, name))


def start_triggered(mock, name, by):
    """A start job queued by a unit's OnSuccess=/OnFailure= (or its systemctl): not a
    Manager call."""
    keeper_event(mock, 'start', name)
    if name in mock.transient:
        mock.triggered_by[name] = by
        GLib.idle_add(lambda: run_oneshot(mock, name) and False)
        return
    rec = mock.units.get(name)
    if rec is None or rec['load'] in ('not-found', 'masked'):
        return   # the job fails; nothing changes
    if rec['active'] in ('active', 'reloading', 'activating'):
        return
    if rec['active'] == 'deactivating':
        queue_start(mock, name)
        return
    start_job(mock, name)


def unit_ended(mock, name, success):
    props = mock.transient.get(name, {})
    set_unit(mock, name, 'loaded', 'inactive' if success else 'failed', '')
    for target in props.get('OnSuccess' if success else 'OnFailure', []):
        if success and target not in mock.transient:
            # systemd holds on to the unit that started an ordinary one this way, and to
            # the one that had started it in turn.
            mock.pinned.update({name, mock.triggered_by.get(name)})
        start_triggered(mock, target, name)
    if props.get('CollectMode') == 'inactive-or-failed' or success:
        collect(mock, name)


def collect(mock, name):
    def later():
        if name in mock.pinned:
            return False
        if name in mock.transient and mock.units.get(name, {}).get('active') in ('inactive', 'failed'):
            del mock.transient[name]
            mock.units.pop(name, None)
            drop_unit(mock, name)
            keeper_event(mock, 'collected', name)
        return False
    GLib.idle_add(later)


def run_oneshot(mock, name):
    props = mock.transient.get(name)
    if props is None:
        return
    for _kind, trigger, negate, path in props.get('Conditions', []):
        if os.path.exists(path) == bool(negate):
            keeper_event(mock, 'skipped', name)
            collect(mock, name)   # inactive as it was: systemd lets it go
            return
    keeper_event(mock, 'ran', name)
    set_unit(mock, name, 'loaded', 'activating', 'start')
    ok = True
    for path, argv, ignore in props.get('ExecStart', []):
        if os.path.basename(path) == 'systemctl' and list(argv[1:3]) == ['start', '--no-block']:
            code = systemctl_start(mock, list(argv[3:]), name)
        else:
            code = run_command(path, argv)
        if code != 0 and not ignore:
            ok = False
            break
    unit_ended(mock, name, ok)


def systemctl_start(mock, units, by):
    """systemctl start --no-block UNIT... run by a unit: each start queued, as systemd
    queues the StartUnit systemctl sends; 5 (systemctl's "not found") for one not loaded."""
    code = 0
    for unit in units:
        rec = mock.units.get(unit)
        if rec is None or rec['load'] == 'not-found':
            code = 5
            continue
        start_triggered(mock, unit, by)
    return code


def run_command(path, argv):
    try:
        return subprocess.run([path] + list(argv[1:]), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=30).returncode
    except (OSError, subprocess.TimeoutExpired):
        return 203


def watch_scope(mock, name, pids):
    left = set()

    def gone(pid):
        left.discard(pid)
        if not left and mock.units.get(name, {}).get('active') == 'active':
            keeper_event(mock, 'ended', name)
            unit_ended(mock, name, True)

    for pid in pids:
        fd = os.pidfd_open(pid)
        left.add(pid)
        source = []

        def on_exit(fd_, _cond, pid=pid, source=source):
            mock.pid_watches.pop(source[0], None)
            os.close(fd_)
            gone(pid)
            return False
        source.append(GLib.unix_fd_add_full(GLib.PRIORITY_DEFAULT, fd, GLib.IOCondition.IN, on_exit))
        mock.pid_watches[source[0]] = fd


def process_exists(pid):
    try:
        with open('/proc/%d/stat' % pid) as f:
            return f.read().rsplit(')', 1)[1].split()[0] != 'Z'
    except (OSError, IndexError):
        return False


@dbus.service.method(MAIN_IFACE, in_signature='ssa(sv)a(sa(sv))', out_signature='o')
def StartTransientUnit(self, name, mode, properties, aux):
    log_call(self, 'StartTransientUnit', name, mode)
    name = str(name)
    check_name(name)
    if mode not in START_MODES:
        raise bus_error('org.freedesktop.DBus.Error.InvalidArgs', 'Job mode %s invalid.' % mode)
    units = [(name, properties)] + [(str(n), p) for n, p in aux]
    parsed = []
    for unit, props in units:
        check_name(unit)
        if unit in self.units or unit in self.transient:
            raise bus_error('org.freedesktop.systemd1.UnitExists', 'Unit %s already exists.' % unit)
        parsed.append((unit, transient_properties(unit, props)))
    main = parsed[0][1]
    pids = [int(p) for p in main.get('PIDs', [])]
    for pid in pids:
        if pid <= 0 or not process_exists(pid):
            raise bus_error('org.freedesktop.DBus.Error.UnixProcessIdUnknown',
                            'Failed to add PID %d to scope: No such process' % pid)
    for unit, props in parsed:
        self.transient[unit] = props
        set_unit(self, unit, 'loaded', 'inactive', '')
    if name.endswith('.scope'):
        set_unit(self, name, 'loaded', 'active', 'running')
        keeper_event(self, 'created', name)
        watch_scope(self, name, pids)
        return dbus.ObjectPath(run_job(self, name, 'start', None, None))
    GLib.idle_add(lambda: run_oneshot(self, name) and False)
    return dbus.ObjectPath(run_job(self, name, 'start', None, None))


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(ss)')
def GetKeeperEvents(self):
    return dbus.Array([dbus.Struct(e, signature='ss') for e in self.keeper_events], signature='(ss)')
