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

from PassThroughFolder import PassThroughFolder

NANOS_PER_TWO_SECONDS = 2 * 1000 * 1000 * 1000


def even_seconds(nanos):
    """The time in nanoseconds rounded down to an even second."""
    return nanos - nanos % NANOS_PER_TWO_SECONDS


class FatLikeFolder(PassThroughFolder):
    """The operations, on the files below `source`, as PassThroughFolder
    does them but for the times, chmod and chown."""

    def __init__(self, source, chmod_mode):
        super().__init__(source)
        self.chmod_mode = chmod_mode

    def getattr(self, path, fh=None):
        attributes = super().getattr(path, fh)
        for key in ("st_atime", "st_mtime", "st_ctime"):
            attributes[key] = even_seconds(attributes[key])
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
                nothreads=True, attr_timeout=0, entry_timeout=0, negative_timeout=0, fsname="fatlike", **PassThroughFolder.mount_options)


if __name__ == "__main__":
    main()
