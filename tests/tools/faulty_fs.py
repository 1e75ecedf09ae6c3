#!/usr/bin/python3
"""A storage device that misbehaves on purpose, for the copy's tests.

A FUSE passthrough over a backing folder. It is mounted with kernel_cache, so the kernel
keeps a file's cached pages across a close and a reopen, as it does for a block device:
a read-back that does not drop the cache sees what the writer wrote, not what the device
stored. Told to, it fails the way a flaky USB stick does:

  --eio-after BYTES        writes fail with EIO once BYTES have been written in total
  --fsync-eio              every fsync fails with EIO
  --fsync-eio-from N       every fsync of a file from the N-th on (1-based) fails with EIO
  --enospc-after BYTES     writes fail with ENOSPC once BYTES have been written in total
  --corrupt                every write stores altered bytes and still reports success
  --vanish-after BYTES     the daemon ends once BYTES have been written in total: from then
                           on every access fails (ENOTCONN), as for a device pulled out
  --bandwidth BYTES_PER_S  reads and writes that reach the device take this long
                           (e.g. 4000000 for a USB 2.0 flash drive)
  --stall-after BYTES      once BYTES have been written in total, writes do not return (a
                           device whose firmware locked up) until the daemon gets SIGUSR1;
                           from then on they go on as before
  --slow-open SECONDS      every open of an existing file takes this long; each open is
                           logged on stderr ("faulty_fs: opening /name") as it begins
  --hang-on OPERATION      the device hangs at the first `rename` (a file being named), or
                           `fsyncdir` (a folder being flushed), or `write` (the first write
                           that --stall-after holds): that call does not return, and from then
                           on no other request is answered either (as a single-threaded daemon
                           whose stick hung; a close's flush included), until SIGUSR1

Usage: faulty_fs.py BACKING MOUNTPOINT [options]
Runs in the foreground; SIGTERM or SIGINT unmounts and ends it. Needs /dev/fuse (root, or
a user allowed to mount FUSE filesystems). It shows in the mount table as "faulty_fs" with
an anonymous 0:N device number.

Ending a stalled device: send SIGUSR1 first (the stalled writes return), then SIGTERM. A
daemon that is killed outright (SIGKILL) closes its /dev/fuse, which aborts the connection:
every request still waiting fails (ENOTCONN) and the dead mount can be unmounted (umount -l);
/sys/fs/fuse/connections/<minor>/abort does the same with the daemon still running.
"""

import argparse
import errno
import os
import signal
import sys
import threading
import time

import fusepy


class FaultyFs(fusepy.Operations):
    use_ns = True

    def __init__(self, backing, eio_after=None, fsync_eio=False, fsync_eio_from=None, enospc_after=None, corrupt=False,
                 vanish_after=None, bandwidth=None, stall_after=None, slow_open=None, hang_on=None):
        self.root = os.path.realpath(backing)
        self.eio_after = eio_after
        self.fsync_eio = fsync_eio
        self.fsync_eio_from = fsync_eio_from
        self.fsyncs = 0             # fsyncs of files asked, over all files
        self.enospc_after = enospc_after
        self.corrupt = corrupt
        self.vanish_after = vanish_after
        self.bandwidth = bandwidth
        self.stall_after = stall_after
        self.slow_open = slow_open
        self.hang_on = hang_on
        self.hung = threading.Event()      # set once the device hangs (--hang-on)
        self.released = threading.Event()  # set by SIGUSR1: stalled writes go on
        self._mutex = threading.Lock()
        self.written = 0            # bytes written in total, over all files
        self.busy_until = 0.0       # when the throttled device is free again

    def _path(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    # -- the faults -----------------------------------------------------------------------

    def _throttle(self, size):
        """One device shared by all files: each transfer waits for the ones before it."""
        if not self.bandwidth:
            return
        with self._mutex:
            now = time.monotonic()
            self.busy_until = max(now, self.busy_until) + size / self.bandwidth
            wait = self.busy_until - now
        time.sleep(wait)

    def _stall(self):
        """A device that stopped answering: the write waits until SIGUSR1 releases it."""
        with self._mutex:
            stalled = self.stall_after is not None and self.written >= self.stall_after
        if stalled and not self.released.is_set():
            if self.hang_on == "write":
                self.hung.set()
            sys.stderr.write("faulty_fs: stalling writes after %d bytes\n" % self.written)
            sys.stderr.flush()
            self.released.wait()

    def _hang(self, operation):
        """The device hangs here, the first time this operation comes (--hang-on)."""
        if self.hang_on != operation or self.released.is_set():
            return
        self.hung.set()
        sys.stderr.write("faulty_fs: hanging at %s\n" % operation)
        sys.stderr.flush()
        self.released.wait()

    def __call__(self, op, *args):
        # A device that hung answers nothing at all until it is released.
        if self.hung.is_set() and not self.released.is_set() and op not in ("init", "destroy"):
            self.released.wait()
        return super().__call__(op, *args)

    def _allowance(self, size):
        """How many of `size` bytes may still be written, counting them as written; raises
        the configured error (or ends the daemon) when none may."""
        with self._mutex:
            limits = [(limit, err) for limit, err in ((self.eio_after, errno.EIO),
                                                      (self.enospc_after, errno.ENOSPC),
                                                      (self.vanish_after, None)) if limit is not None]
            allowed = size
            for limit, err in limits:
                room = max(0, limit - self.written)
                if room == 0:
                    if err is None:
                        sys.stderr.write("faulty_fs: vanishing after %d bytes\n" % self.written)
                        sys.stderr.flush()
                        # No unmount: the kernel fails every request from now on, the
                        # mount stays until someone unmounts it.
                        os._exit(0)
                    raise fusepy.FuseOSError(err)
                allowed = min(allowed, room)
            self.written += allowed
            return allowed

    # -- files ----------------------------------------------------------------------------

    def getattr(self, path, fh=None):
        st = os.lstat(self._path(path)) if fh is None else os.fstat(fh)
        keys = ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_blocks",
                "st_atime_ns", "st_mtime_ns", "st_ctime_ns")
        out = {k: getattr(st, k) for k in keys}
        for k in ("st_atime", "st_mtime", "st_ctime"):
            out[k] = out.pop(k + "_ns")
        return out

    def access(self, path, mode):
        if not os.access(self._path(path), mode):
            raise fusepy.FuseOSError(errno.EACCES)

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._path(path))

    def readlink(self, path):
        return os.readlink(self._path(path))

    def statfs(self, path):
        v = os.statvfs(self._path(path))
        return {k: getattr(v, k) for k in ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail",
                                           "f_ffree", "f_files", "f_flag", "f_frsize", "f_namemax")}

    def mkdir(self, path, mode):
        os.mkdir(self._path(path), mode)

    def rmdir(self, path):
        os.rmdir(self._path(path))

    def mknod(self, path, mode, dev):
        os.mknod(self._path(path), mode, dev)

    def unlink(self, path):
        os.unlink(self._path(path))

    def symlink(self, target, source):
        os.symlink(source, self._path(target))

    def link(self, target, source):
        os.link(self._path(source), self._path(target))

    def rename(self, old, new):
        self._hang("rename")
        os.rename(self._path(old), self._path(new))

    def chmod(self, path, mode):
        os.chmod(self._path(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self._path(path), uid, gid)

    def utimens(self, path, times=None):
        os.utime(self._path(path), ns=times)

    def truncate(self, path, length, fh=None):
        if fh is not None:
            os.ftruncate(fh, length)
        else:
            os.truncate(self._path(path), length)

    def open(self, path, flags):
        if self.slow_open:
            sys.stderr.write("faulty_fs: opening %s\n" % path)
            sys.stderr.flush()
            time.sleep(self.slow_open)
        return os.open(self._path(path), flags & ~os.O_APPEND)

    def create(self, path, mode, fi=None):
        # The kernel reads and writes through the handle of the create, whatever the
        # caller asked for: it must allow both.
        return os.open(self._path(path), os.O_RDWR | os.O_CREAT | os.O_TRUNC, mode)

    def read(self, path, size, offset, fh):
        data = os.pread(fh, size, offset)
        self._throttle(len(data))
        return data

    def write(self, path, data, offset, fh):
        self._stall()
        self._throttle(len(data))
        allowed = self._allowance(len(data))
        data = bytes(data[:allowed])
        if self.corrupt and data:
            # A lying device: one byte of every write stored wrong, success reported.
            middle = len(data) // 2
            data = data[:middle] + bytes([data[middle] ^ 0x5A]) + data[middle + 1:]
        done = 0
        while done < len(data):
            done += os.pwrite(fh, data[done:], offset + done)
        return done

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        with self._mutex:
            self.fsyncs += 1
            failing = self.fsync_eio or (self.fsync_eio_from is not None and self.fsyncs >= self.fsync_eio_from)
        if failing:
            raise fusepy.FuseOSError(errno.EIO)
        if datasync:
            os.fdatasync(fh)
        else:
            os.fsync(fh)
        return 0

    def release(self, path, fh):
        os.close(fh)
        return 0

    def fsyncdir(self, path, datasync, fh):
        self._hang("fsyncdir")
        folder = os.open(self._path(path), os.O_RDONLY | os.O_DIRECTORY)
        try:
            os.fsync(folder)
        finally:
            os.close(folder)
        return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description="A FUSE device that misbehaves on purpose.")
    parser.add_argument("backing")
    parser.add_argument("mountpoint")
    parser.add_argument("--eio-after", type=int, metavar="BYTES")
    parser.add_argument("--fsync-eio", action="store_true")
    parser.add_argument("--fsync-eio-from", type=int, metavar="N")
    parser.add_argument("--enospc-after", type=int, metavar="BYTES")
    parser.add_argument("--corrupt", action="store_true")
    parser.add_argument("--vanish-after", type=int, metavar="BYTES")
    parser.add_argument("--bandwidth", type=float, metavar="BYTES_PER_S")
    parser.add_argument("--stall-after", type=int, metavar="BYTES")
    parser.add_argument("--slow-open", type=float, metavar="SECONDS")
    parser.add_argument("--hang-on", choices=("rename", "fsyncdir", "write"))
    parser.add_argument("--no-cache", action="store_true",
                        help="direct_io instead of kernel_cache: every read reaches the daemon (for Wine, "
                             "which reads through the page cache whatever FILE_FLAG_NO_BUFFERING says)")
    args = parser.parse_args(argv)
    if args.bandwidth is not None and args.bandwidth <= 0:
        parser.error("--bandwidth must be positive")
    ops = FaultyFs(args.backing, eio_after=args.eio_after, fsync_eio=args.fsync_eio, fsync_eio_from=args.fsync_eio_from,
                   enospc_after=args.enospc_after, corrupt=args.corrupt, vanish_after=args.vanish_after,
                   bandwidth=args.bandwidth, stall_after=args.stall_after, slow_open=args.slow_open,
                   hang_on=args.hang_on)
    # SIGUSR1 releases stalled writes. It is blocked in every thread (those libfuse starts
    # inherit the mask) and taken by one thread of its own, since Python runs signal
    # handlers only on the main thread, which sits in libfuse's loop. Without a stall it
    # is harmless.
    signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})

    def release():
        while True:
            signal.sigwait({signal.SIGUSR1})
            ops.released.set()

    threading.Thread(target=release, daemon=True).start()
    # libfuse handles SIGTERM, SIGINT and SIGHUP: its loop ends and it unmounts.
    # hard_remove: a file removed right after its close goes at once, as on a disk (the
    # close reaches the daemon later; without it the file would linger as .fuse_hidden*).
    cache = {"direct_io": True} if args.no_cache else {"kernel_cache": True}
    fusepy.FUSE(ops, args.mountpoint, foreground=True, **cache, big_writes=True,
                max_write=131072, max_read=131072, hard_remove=True, fsname="faulty_fs", subtype="faulty_fs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
