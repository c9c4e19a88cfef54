"""The pass-through that the tests' FUSE folders build on (FatLikeFolder.py,
PowerCutFolder.py): every operation on a path of the mount point is done on
the same path below `source`. Times are in nanoseconds (use_ns). An OSError
an operation raises reaches the caller as its errno (fusepy's wrapper does
that). Needs fusepy (Debian package python3-fusepy).
"""

import errno
import os

import fusepy


class PassThroughFolder(fusepy.Operations):
    """The operations, on the files below `source`. Mounted with hard_remove
    (mount_options), a name is removed at once even while the file is open,
    as on a real disk (FUSE would otherwise rename it to .fuse_hidden...
    until its last close); an open file's operations then come without a
    path (flag_nullpath_ok) and go through its descriptor."""

    use_ns = True
    flag_nullpath_ok = True
    mount_options = {"hard_remove": True}

    def __init__(self, source):
        self.source = source

    def _real(self, path):
        return os.path.join(self.source, path.lstrip("/"))

    def getattr(self, path, fh=None):
        info = os.fstat(fh) if path is None else os.lstat(self._real(path))
        attributes = {key: getattr(info, key) for key in
                      ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_ino", "st_rdev")}
        for key in ("st_atime", "st_mtime", "st_ctime"):
            attributes[key] = getattr(info, key + "_ns")
        return attributes

    def utimens(self, path, times=None):
        if times is None:
            os.utime(self._real(path), follow_symlinks=False)
        else:
            os.utime(self._real(path), ns=times, follow_symlinks=False)

    def chmod(self, path, mode):
        os.chmod(self._real(path), mode)

    def chown(self, path, uid, gid):
        os.lchown(self._real(path), uid, gid)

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
