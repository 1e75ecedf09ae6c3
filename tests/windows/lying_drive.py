#!/usr/bin/python3
"""A drive that stores altered bytes and reports success, for the Windows copy's tests.

A FUSE passthrough over a backing folder, mounted with direct_io: every read reaches the
device, none is served from the system's cache. That is what a read with Windows'
FILE_FLAG_NO_BUFFERING does; Wine opens files without O_DIRECT whatever the flag says, so
under Wine only a device without a cache can show whether the copy compares what the
device stored. One byte in the middle of every write is stored flipped.

Usage: lying_drive.py BACKING MOUNTPOINT     (foreground; unmount with fusermount -u)
"""
import errno
import os
import sys

import fusepy


class LyingDrive(fusepy.Operations):
    use_ns = True

    def __init__(self, backing):
        self.root = os.path.realpath(backing)

    def _path(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def getattr(self, path, fh=None):
        st = os.lstat(self._path(path))
        return {"st_mode": st.st_mode, "st_nlink": st.st_nlink, "st_uid": st.st_uid, "st_gid": st.st_gid,
                "st_size": st.st_size, "st_atime": st.st_atime_ns, "st_mtime": st.st_mtime_ns,
                "st_ctime": st.st_ctime_ns}

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._path(path))

    def statfs(self, path):
        st = os.statvfs(self._path(path))
        return {key: getattr(st, key) for key in ("f_bsize", "f_frsize", "f_blocks", "f_bfree", "f_bavail",
                                                  "f_files", "f_ffree", "f_favail", "f_namemax")}

    def access(self, path, mode):
        if not os.access(self._path(path), mode):
            raise fusepy.FuseOSError(errno.EACCES)

    def chmod(self, path, mode):
        os.chmod(self._path(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self._path(path), uid, gid)

    def utimens(self, path, times=None):
        os.utime(self._path(path), ns=times)

    def mkdir(self, path, mode):
        os.mkdir(self._path(path), mode)

    def rmdir(self, path):
        os.rmdir(self._path(path))

    def unlink(self, path):
        os.unlink(self._path(path))

    def rename(self, old, new):
        os.rename(self._path(old), self._path(new))

    def truncate(self, path, length, fh=None):
        if fh is not None:
            os.ftruncate(fh, length)
        else:
            os.truncate(self._path(path), length)

    def open(self, path, flags):
        return os.open(self._path(path), flags)

    def create(self, path, mode, fi=None):
        return os.open(self._path(path), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        data = bytes(data)
        if data:
            middle = len(data) // 2
            data = data[:middle] + bytes([data[middle] ^ 0x5A]) + data[middle + 1:]
        done = 0
        while done < len(data):
            done += os.pwrite(fh, data[done:], offset + done)
        return done

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        os.fsync(fh)
        return 0

    def release(self, path, fh):
        os.close(fh)
        return 0


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    fusepy.FUSE(LyingDrive(sys.argv[1]), sys.argv[2], foreground=True, direct_io=True, nothreads=True)


if __name__ == "__main__":
    main()
