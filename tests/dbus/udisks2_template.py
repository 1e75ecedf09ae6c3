'''A UDisks2 double for a private system bus (python3-dbusmock template).

It answers what a program that wants a filesystem mounted asks UDisks2, the way UDisks2
2.9 does for a USB stick's partition: ObjectManager.GetManagedObjects at
/org/freedesktop/UDisks2 lists the block objects (interfaces Block: Device and
PreferredDevice as NUL-terminated byte strings, DeviceNumber as the dev_t, Size (the
partition's), ReadOnly, IdUsage, IdType, IdLabel, Drive, HintAuto, HintSystem, HintIgnore;
Filesystem: MountPoints, Size (0, as for a filesystem UDisks2 has not mounted); Partition:
Number, Offset, Size, Table), the drive objects (Drive: Vendor, Model, Serial, Size,
ConnectionBus, Removable, MediaRemovable, Ejectable, named like UDisks2's
drives/<Vendor>_<Model>_<Serial>) and the manager. Filesystem.Mount(options) really
mounts the block's device at /media/root/<label> and returns that path, so the double
must run where that mount is meant to be seen (the tests' private mount namespace). Errors
as UDisks2 gives them: AlreadyMounted for a mounted filesystem, Failed when mount(8) fails,
and any error scripted with SetMountError (NotAuthorized, ...).

Scripting, on org.freedesktop.DBus.Mock at /org/freedesktop/UDisks2:
  AddBlock(name, device_number, source, fs_type, label, drive, partition)
      a block object "name" (sdb1) whose device number is device_number (makedev); Mount
      mounts `source` (a real block device: the loop device behind the simulated one);
      fs_type '' gives no Filesystem interface (UDisks2 knows no filesystem on it);
      drive: {Vendor, Model, Serial, Size[, ConnectionBus, Removable]} (a USB stick's
      unless said); partition: {Number, Offset, Size}, or {} for a block that is no
      partition (no Partition interface; its Size is the drive's)
  SetMountError(error_name)   every Mount fails with it ('' clears)
  GetMountCalls() -> a(oa{sv})  the Mount calls seen: (block object, options)
Parameters (-p JSON): {"blocks": [[name, device_number, source, fs_type, label, drive, partition], ...]}
'''

import os
import subprocess

import dbus
import dbus.exceptions

from dbusmock import MOCK_IFACE, mockobject

BUS_NAME = 'org.freedesktop.UDisks2'
MAIN_OBJ = '/org/freedesktop/UDisks2'
MAIN_IFACE = 'org.freedesktop.UDisks2.Manager'
SYSTEM_BUS = True
IS_OBJECT_MANAGER = True

BLOCK = 'org.freedesktop.UDisks2.Block'
FILESYSTEM = 'org.freedesktop.UDisks2.Filesystem'
PARTITION = 'org.freedesktop.UDisks2.Partition'
DRIVE = 'org.freedesktop.UDisks2.Drive'
ERROR = 'org.freedesktop.UDisks2.Error.'
MEDIA = '/media/root'

_manager = None


def load(mock, parameters):
    global _manager
    _manager = mock
    mock.AddProperties(MAIN_IFACE, {
        'Version': dbus.String('2.9.4', variant_level=1),
        'SupportedFilesystems': dbus.Array(['ext4', 'vfat', 'exfat'], signature='s', variant_level=1),
    })
    mock.mount_error = ''
    mock.mount_calls = []
    for block in parameters.get('blocks', []):
        add_block(mock, *block)


def _bytes(text):
    return dbus.Array([dbus.Byte(b) for b in text.encode('utf-8', 'surrogateescape') + b'\0'],
                      signature='y')


def drive_name(drive):
    """UDisks2's name for a drive's object: vendor, model and serial joined by "_", every
    character but letters and digits made "_"."""
    text = "_".join(str(drive.get(k, "")) for k in ("Vendor", "Model", "Serial") if drive.get(k))
    return "".join(c if c.isascii() and c.isalnum() else "_" for c in text)


def add_block(mock, name, device_number, source, fs_type, label, drive, partition):
    drive_path = MAIN_OBJ + '/drives/' + drive_name(drive)
    if drive_path not in mockobject.objects:
        mock.AddObject(drive_path, DRIVE, {
            'Vendor': dbus.String(drive.get('Vendor', '')),
            'Model': dbus.String(drive.get('Model', '')),
            'Serial': dbus.String(drive.get('Serial', '')),
            'Size': dbus.UInt64(drive.get('Size', 0)),
            'ConnectionBus': dbus.String(drive.get('ConnectionBus', 'usb')),
            'Removable': dbus.Boolean(drive.get('Removable', True)),
            'MediaRemovable': dbus.Boolean(drive.get('Removable', True)),
            'Ejectable': dbus.Boolean(drive.get('Removable', True)),
        }, [])
    path = MAIN_OBJ + '/block_devices/' + name
    size = partition.get('Size', drive.get('Size', 0))
    mock.AddObject(path, BLOCK, {
        'Device': _bytes('/dev/' + name),
        'PreferredDevice': _bytes('/dev/' + name),
        'DeviceNumber': dbus.UInt64(device_number),
        'Size': dbus.UInt64(size),
        'ReadOnly': dbus.Boolean(False),
        'IdUsage': dbus.String('filesystem' if fs_type else ''),
        'IdType': dbus.String(fs_type),
        'IdLabel': dbus.String(label),
        'Drive': dbus.ObjectPath(drive_path),
        'HintAuto': dbus.Boolean(drive.get('Removable', True)),
        'HintSystem': dbus.Boolean(not drive.get('Removable', True)),
        'HintIgnore': dbus.Boolean(False),
    }, [])
    obj = mockobject.objects[path]
    obj.tamo_source = source
    if fs_type:
        obj.AddProperties(FILESYSTEM, {
            'MountPoints': dbus.Array([], signature='ay'),
            'Size': dbus.UInt64(0),
        })
        obj.AddMethod(FILESYSTEM, 'Mount', 'a{sv}', 's', _mount)
    if partition.get('Number'):
        obj.AddProperties(PARTITION, {
            'Number': dbus.UInt32(partition['Number']),
            'Offset': dbus.UInt64(partition.get('Offset', 0)),
            'Size': dbus.UInt64(size),
            'Table': dbus.ObjectPath('/'),
        })
    mock.object_manager_emit_added(path)


def _mount(block, options):
    _manager.mount_calls.append((dbus.ObjectPath(block.path), dbus.Dictionary(options, signature='sv')))
    if _manager.mount_error:
        raise dbus.exceptions.DBusException('Not authorized to perform operation',
                                            name=_manager.mount_error)
    props = block.props[BLOCK]
    device = bytes(props['Device'][:-1]).decode('utf-8', 'surrogateescape')
    mounted = block.props[FILESYSTEM]['MountPoints']
    if len(mounted):
        raise dbus.exceptions.DBusException(
            "Device %s is already mounted at `%s'." % (device, bytes(mounted[0][:-1]).decode()),
            name=ERROR + 'AlreadyMounted')
    where = os.path.join(MEDIA, str(props['IdLabel']) or os.path.basename(device))
    os.makedirs(where, exist_ok=True)
    done = subprocess.run(['mount', '-t', str(props['IdType']), '-o', 'nosuid,nodev',
                           block.tamo_source, where], capture_output=True, text=True)
    if done.returncode != 0:
        os.rmdir(where)
        raise dbus.exceptions.DBusException('Error mounting %s at %s: %s' % (device, where, done.stderr.strip()),
                                            name=ERROR + 'Failed')
    block.UpdateProperties(FILESYSTEM, {'MountPoints': dbus.Array([_bytes(where)], signature='ay')})
    return where


@dbus.service.method(MOCK_IFACE, in_signature='stsssa{sv}a{sv}', out_signature='')
def AddBlock(self, name, device_number, source, fs_type, label, drive, partition):
    add_block(self, name, device_number, source, fs_type, label, drive, partition)


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def SetMountError(self, error_name):
    self.mount_error = error_name


@dbus.service.method(MOCK_IFACE, in_signature='', out_signature='a(oa{sv})')
def GetMountCalls(self):
    return dbus.Array(self.mount_calls, signature='(oa{sv})')
