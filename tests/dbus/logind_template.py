'''A logind double for a private system bus (python3-dbusmock template).

It answers Manager.Inhibit as logind does: "what" is a colon-separated list of shutdown,
sleep, idle and the handle-* keys, the mode "block" or "delay" (delay only for shutdown
and sleep); anything else is refused with InvalidArgs. A granted lock is the write end
of a pipe handed to the caller; the double keeps the read end and lets go of the lock
when it hangs up (every copy of the caller's descriptor closed, or the caller gone).
ListInhibitors lists the locks held, with the caller's uid and pid, as logind does.

Scripting, on org.freedesktop.DBus.Mock at /org/freedesktop/login1:
  SetError(method, error_name)   every call of that Manager method fails ("" clears)
  GetCalls() -> a(sas)           Manager calls seen, in order: (method, arguments)
  GetLocks() -> a(ssssb)         every lock granted: what, who, why, mode, still held
  Reset()                        no locks, no errors, no calls
'''

import os

import dbus
import dbus.exceptions
from gi.repository import GLib

from dbusmock import MOCK_IFACE

BUS_NAME = 'org.freedesktop.login1'
MAIN_OBJ = '/org/freedesktop/login1'
MAIN_IFACE = 'org.freedesktop.login1.Manager'
SYSTEM_BUS = True

WHATS = {'shutdown', 'sleep', 'idle', 'handle-power-key', 'handle-suspend-key', 'handle-hibernate-key',
         'handle-lid-switch', 'handle-reboot-key'}
MODES = {'block', 'delay'}


def bus_error(name, message):
    return dbus.exceptions.DBusException(message, name=name)


def load(mock, _parameters):
    mock.locks = []
    reset(mock)


def reset(mock):
    for lock in mock.locks:
        if lock['held']:
            GLib.source_remove(lock['watch'])
            os.close(lock['fd'])
    mock.locks = []     # {'what', 'who', 'why', 'mode', 'uid', 'pid', 'fd', 'watch', 'held'}
    mock.errors = {}    # Manager method -> D-Bus error name
    mock.calls = []     # (method, [args])


def log_call(mock, method, *args):
    mock.calls.append((method, [str(a) for a in args]))
    error = mock.errors.get(method)
    if error:
        raise bus_error(error, 'Refused by the test: %s' % error)


@dbus.service.method(MAIN_IFACE, in_signature='ssss', out_signature='h', sender_keyword='sender')
def Inhibit(self, what, who, why, mode, sender=None):
    log_call(self, 'Inhibit', what, who, why, mode)
    parts = what.split(':')
    if not what or any(p not in WHATS for p in parts):
        raise bus_error('org.freedesktop.DBus.Error.InvalidArgs', 'Invalid what %s' % what)
    if mode not in MODES:
        raise bus_error('org.freedesktop.DBus.Error.InvalidArgs', 'Invalid mode %s' % mode)
    if mode == 'delay' and any(p not in ('shutdown', 'sleep') for p in parts):
        raise bus_error('org.freedesktop.DBus.Error.InvalidArgs',
                        'Delay inhibitors only supported for shutdown and sleep')
    bus = dbus.Interface(self.connection.get_object('org.freedesktop.DBus', '/org/freedesktop/DBus'),
                         'org.freedesktop.DBus')
    read_end, write_end = os.pipe()
    lock = {'what': what, 'who': who, 'why': why, 'mode': mode, 'fd': read_end, 'held': True,
            'uid': int(bus.GetConnectionUnixUser(sender)), 'pid': int(bus.GetConnectionUnixProcessID(sender))}

    def hung_up(fd, _condition):
        os.close(fd)
        lock['held'] = False
        return False

    lock['watch'] = GLib.io_add_watch(read_end, GLib.PRIORITY_DEFAULT, GLib.IO_HUP | GLib.IO_ERR, hung_up)
    self.locks.append(lock)
    handed = dbus.types.UnixFd(write_end)  # a copy goes out with the reply
    os.close(write_end)
    return handed


@dbus.service.method(MAIN_IFACE, in_signature='', out_signature='a(ssssuu)')
def ListInhibitors(self):
    log_call(self, 'ListInhibitors')
    return [(lk['what'], lk['who'], lk['why'], lk['mode'], dbus.UInt32(lk['uid']), dbus.UInt32(lk['pid']))
            for lk in self.locks if lk['held']]


@dbus.service.method(MOCK_IFACE, in_signature='ss')
def SetError(self, method, error_name):
    if error_name:
        self.errors[method] = error_name
    else:
        self.errors.pop(method, None)


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(sas)')
def GetCalls(self):
    return dbus.Array([(m, dbus.Array(a, signature='s')) for m, a in self.calls], signature='(sas)')


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(ssssb)')
def GetLocks(self):
    return dbus.Array([(lk['what'], lk['who'], lk['why'], lk['mode'], lk['held']) for lk in self.locks],
                      signature='(ssssb)')


@dbus.service.method(MOCK_IFACE, in_signature='')
def Reset(self):
    reset(self)
