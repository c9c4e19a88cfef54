#!/usr/bin/python3
"""Shows a folder at a mount point as a disk that fails to sync some folders.

    FailingSyncFolder.py SOURCE MOUNTPOINT CONTROLFILE

Everything is passed through to SOURCE. The sync of a folder (fsync of a
folder's descriptor) fails with EIO, as on a failing disk, while the
folder's path below the mount point ("/" for the mount point itself, else
"/a/b") is a line of CONTROLFILE; the file is read at each sync, so a test
turns the failure on and off by writing it (no file: nothing fails). Every
other sync succeeds. The attribute, entry and data caches of the kernel are
off. Runs in the foreground until unmounted (umount, fusermount -u). Needs
fusepy (Debian package python3-fusepy).
"""

import errno
import os
import sys

import fusepy

from PassThroughFolder import PassThroughFolder


class FailingSyncFolder(PassThroughFolder):
    def __init__(self, source, control_file):
        super().__init__(source)
        self.control_file = control_file

    def _failing(self):
        try:
            with open(self.control_file) as control:
                return {line.rstrip("\n") for line in control}
        except FileNotFoundError:
            return set()

    def opendir(self, path):
        return 0

    def releasedir(self, path, fh):
        return 0

    def fsyncdir(self, path, datasync, fh):
        if path in self._failing():
            raise fusepy.FuseOSError(errno.EIO)
        return 0


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    fusepy.FUSE(FailingSyncFolder(os.path.realpath(sys.argv[1]), sys.argv[3]), sys.argv[2], foreground=True,
                nothreads=True, attr_timeout=0, entry_timeout=0, negative_timeout=0, fsname="failingsync",
                **PassThroughFolder.mount_options)


if __name__ == "__main__":
    main()
