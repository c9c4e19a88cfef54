#!/usr/bin/python3
"""Shows a folder at a mount point as a FAT disk keeps files' times and modes.

    FatLikeFolder.py SOURCE MOUNTPOINT [--chmod=ignore|enosys]

Everything is passed through to SOURCE, except that
  - modification and access times are kept and shown in even seconds,
    rounded down (a time set to 12:00:05.7 reads back as 12:00:04);
  - chmod is taken without effect ("ignore", the default), or refused with
    ENOSYS ("enosys", as some FUSE drivers of FAT disks do);
  - chown is taken without effect.
The attribute and entry caches of the kernel are off, so every stat sees what
this file system says. Runs in the foreground until unmounted (umount,
fusermount -u). Needs fusepy (Debian package python3-fusepy).
"""

import errno
import os
import sys

import fusepy

NANOS_PER_TWO_SECONDS = 2 * 1000 * 1000 * 1000


def even_seconds(nanos):
    """The time in nanoseconds rounded down to an even second."""
    return nanos - nanos % NANOS_PER_TWO_SECONDS


class FatLikeFolder(fusepy.Operations):
    """The operations, on the files below `source`. An OSError an operation
    raises reaches the caller as its errno (fusepy's wrapper does that)."""

    use_ns = True

    def __init__(self, source, chmod_mode):
        self.source = source
        self.chmod_mode = chmod_mode

    def _real(self, path):
        return os.path.join(self.source, path.lstrip("/"))

    def getattr(self, path, fh=None):
        info = os.lstat(self._real(path))
        attributes = {key: getattr(info, key) for key in
                      ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_ino")}
        attributes["st_mtime"] = even_seconds(info.st_mtime_ns)
        attributes["st_atime"] = even_seconds(info.st_atime_ns)
        attributes["st_ctime"] = even_seconds(info.st_ctime_ns)
        return attributes

    def utimens(self, path, times=None):
        if times is None:
            now = even_seconds(os.stat(self._real(path)).st_mtime_ns)
            times = (now, now)
        os.utime(self._real(path), ns=(even_seconds(times[0]), even_seconds(times[1])),
                 follow_symlinks=False)

    def chmod(self, path, mode):
        if self.chmod_mode == "enosys":
            raise fusepy.FuseOSError(errno.ENOSYS)
        os.lstat(self._real(path))

    def chown(self, path, uid, gid):
        os.lstat(self._real(path))

    def access(self, path, amode):
        if not os.access(self._real(path), amode, follow_symlinks=False):
            raise fusepy.FuseOSError(errno.EACCES)

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self._real(path))

    def readlink(self, path):
        return os.readlink(self._real(path))

    def mknod(self, path, mode, dev):
        os.mknod(self._real(path), mode, dev)

    def mkdir(self, path, mode):
        os.mkdir(self._real(path), mode)

    def rmdir(self, path):
        os.rmdir(self._real(path))

    def unlink(self, path):
        os.unlink(self._real(path))

    def symlink(self, target, source):
        os.symlink(source, self._real(target))

    def link(self, target, source):
        os.link(self._real(source), self._real(target))

    def rename(self, old, new):
        os.rename(self._real(old), self._real(new))

    def truncate(self, path, length, fh=None):
        if fh is not None:
            os.ftruncate(fh, length)
        else:
            os.truncate(self._real(path), length)

    def statfs(self, path):
        info = os.statvfs(self._real(path))
        return {key: getattr(info, key) for key in
                ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree", "f_files", "f_flag",
                 "f_frsize", "f_namemax")}

    def open(self, path, flags):
        return os.open(self._real(path), flags)

    def create(self, path, mode, fi=None):
        return os.open(self._real(path), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def flush(self, path, fh):
        return 0

    def fsync(self, path, datasync, fh):
        os.fsync(fh)

    def release(self, path, fh):
        os.close(fh)


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    chmod_mode = "ignore"
    if len(sys.argv) == 4:
        option = sys.argv[3]
        if option not in ("--chmod=ignore", "--chmod=enosys"):
            sys.exit(__doc__)
        chmod_mode = option.split("=", 1)[1]
    fusepy.FUSE(FatLikeFolder(os.path.realpath(sys.argv[1]), chmod_mode), sys.argv[2], foreground=True,
                nothreads=True, attr_timeout=0, entry_timeout=0, negative_timeout=0, fsname="fatlike")


if __name__ == "__main__":
    main()
