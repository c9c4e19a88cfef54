#!/usr/bin/python3
"""Shows a folder at a mount point as a disk that a power cut can hit.

    PowerCutFolder.py SOURCE MOUNTPOINT STATEFILE [--lose=all|data]

Everything is passed through to SOURCE. Beside that the file system keeps
what a disk would still hold after a power cut:
  - of each file, its bytes, mode and times at its last fsync (a file made
    since the mount and never fsynced: empty, with its mode and times as they
    are at the cut);
  - of each folder, its entries at its last fsync (the files and folders
    created, renamed into it and removed from it since come back as they
    were then): a disk that keeps a rename, a creation or a removal only
    once its folder is synced. With --lose=data folders keep every change,
    as a journal that commits the renames but not the data written before
    them does (delayed allocation).
Everything in SOURCE at the mount counts as synced.

Signals:
  SIGUSR1  the power cut: SOURCE is made what the disk would hold afterwards
           (and that is then the synced state);
  SIGUSR2  the whole disk is synced: what SOURCE holds now counts as synced.
After either one the line "cuts N syncs M" (the numbers done so far) replaces
STATEFILE, so a test knows it was carried out.

A disk that fails: while the file STATEFILE.failing-syncs lists a folder
(one path a line, as seen from the mount point: "/" for the mount point
itself, "/docs" for a folder in it), a sync of that folder fails with EIO
(an I/O error) and keeps nothing; read at each sync of a folder.

A folder that cannot be read: while the file STATEFILE.unreadable lists a
folder (the same way), opening it to read it fails with EACCES, for root too,
as a folder without read permission does for its user (a drop folder); it
may still be passed through, and its files opened. Read at each opening of a
folder.

For the tests' small folders only: the synced bytes of every file are kept in
memory. The attribute, entry and data caches of the kernel are off, so every
look and read sees what this file system says. Runs in the foreground until
unmounted (umount, fusermount -u). Needs fusepy (Debian package
python3-fusepy).
"""

import errno
import os
import shutil
import signal
import stat
import sys
import threading

import fusepy

from PassThroughFolder import PassThroughFolder


class Synced:
    """What the disk holds of one file, folder or link (by inode of SOURCE)."""

    def __init__(self, kind, mode, times, content=None, entries=None, target=None):
        self.kind = kind          # "file", "folder", "link" or "other"
        self.mode = mode
        self.times = times        # (atime_ns, mtime_ns)
        self.content = content    # file: the bytes
        self.entries = entries    # folder: name -> inode
        self.target = target      # link


def kind_of(info):
    if stat.S_ISDIR(info.st_mode):
        return "folder"
    if stat.S_ISREG(info.st_mode):
        return "file"
    if stat.S_ISLNK(info.st_mode):
        return "link"
    return "other"


class PowerCutFolder(PassThroughFolder):
    """The operations of PassThroughFolder, each under one lock that the cut
    also takes, and the fsyncs of files and folders noted."""

    def __init__(self, source, state_file, lose_entries):
        super().__init__(source)
        self.state_file = state_file
        self.lose_entries = lose_entries
        self.mutex = threading.Lock()
        self.cuts = 0
        self.syncs = 0
        self.synced = {}
        self.root = os.lstat(source).st_ino
        self._sync_all()

    def __call__(self, op, *args):
        with self.mutex:
            return super().__call__(op, *args)

    # ---- The synced state ----

    def _note(self, path, info):
        kind = kind_of(info)
        times = (info.st_atime_ns, info.st_mtime_ns)
        if kind == "file":
            with open(path, "rb") as f:
                return Synced(kind, info.st_mode, times, content=f.read())
        if kind == "folder":
            return Synced(kind, info.st_mode, times,
                          entries={name: os.lstat(os.path.join(path, name)).st_ino for name in os.listdir(path)})
        if kind == "link":
            return Synced(kind, info.st_mode, times, target=os.readlink(path))
        return Synced(kind, info.st_mode, times)

    def _sync_all(self):
        self.synced = {}
        for folder, names, files in os.walk(self.source):
            for path in [folder] + [os.path.join(folder, n) for n in names + files]:
                info = os.lstat(path)
                self.synced[info.st_ino] = self._note(path, info)

    def _sync_file(self, fh):
        info = os.fstat(fh)
        # The descriptor may be open for writing only.
        with open("/proc/self/fd/%d" % fh, "rb") as f:
            content = f.read()
        self.synced[info.st_ino] = Synced("file", info.st_mode, (info.st_atime_ns, info.st_mtime_ns),
                                          content=content)

    def _sync_folder(self, path):
        real = self._real(path)
        info = os.lstat(real)
        entries = {}
        for name in os.listdir(real):
            child = os.lstat(os.path.join(real, name))
            entries[name] = child.st_ino
            if child.st_ino in self.synced:
                continue
            kind = kind_of(child)
            if kind in ("link", "other"):
                # Whole once its entry is kept.
                self.synced[child.st_ino] = self._note(os.path.join(real, name), child)
            else:
                # Its entry is kept, not what it holds: a file never synced
                # comes back empty, a folder never synced without entries.
                self.synced[child.st_ino] = Synced(kind, child.st_mode, (child.st_atime_ns, child.st_mtime_ns))
        kept = self.synced.get(info.st_ino)
        if kept is not None and kept.kind == "folder":
            kept.entries = entries
        else:
            self.synced[info.st_ino] = Synced("folder", info.st_mode, (info.st_atime_ns, info.st_mtime_ns),
                                              entries=entries)

    # ---- The cut ----

    def _current(self):
        """inode -> (path, stat) of what SOURCE holds now."""
        now = {}
        for folder, names, files in os.walk(self.source):
            for path in [folder] + [os.path.join(folder, n) for n in names + files]:
                info = os.lstat(path)
                now.setdefault(info.st_ino, (path, info))
        return now

    def _entries_after_cut(self, ino, now):
        if not self.lose_entries and ino in now:
            path = now[ino][0]
            return {name: os.lstat(os.path.join(path, name)).st_ino for name in os.listdir(path)}
        kept = self.synced.get(ino)
        return dict(kept.entries) if kept is not None and kept.entries is not None else {}

    def _build(self, ino, path, now, made, visiting):
        """Makes at `path` what the disk holds of `ino` after the cut."""
        kept = self.synced.get(ino)
        current = now.get(ino)
        kind = kept.kind if kept is not None else (kind_of(current[1]) if current else None)
        if kind is None:
            return
        if kind != "folder" and ino in made:
            os.link(made[ino], path)
            return
        if kind == "folder":
            if ino in visiting:
                return
            os.mkdir(path)
            for name, child in sorted(self._entries_after_cut(ino, now).items()):
                self._build(child, os.path.join(path, name), now, made, visiting | {ino})
            mode, times = (kept.mode, kept.times) if kept else (current[1].st_mode, None)
        elif kind == "link":
            target = kept.target if kept else os.readlink(current[0])
            os.symlink(target, path)
            made[ino] = path
            return
        elif kind == "file":
            synced = kept is not None and kept.content is not None
            with open(path, "wb") as f:
                if synced:
                    f.write(kept.content)
            # Never synced: empty, under its name and times.
            if synced:
                mode, times = kept.mode, kept.times
            elif current is not None:
                mode, times = current[1].st_mode, (current[1].st_atime_ns, current[1].st_mtime_ns)
            else:
                mode, times = kept.mode, kept.times
            made[ino] = path
        else:
            # A FIFO or the like: made again as it is now, if it still is.
            if current is None:
                return
            os.mknod(path, current[1].st_mode, current[1].st_rdev)
            made[ino] = path
            return
        os.chmod(path, stat.S_IMODE(mode))
        if times is not None:
            os.utime(path, ns=times)

    def cut(self):
        with self.mutex:
            now = self._current()
            staging = self.source.rstrip("/") + ".cut"
            shutil.rmtree(staging, ignore_errors=True)
            os.mkdir(staging)
            made = {}
            for name, child in sorted(self._entries_after_cut(self.root, now).items()):
                self._build(child, os.path.join(staging, name), now, made, {self.root})
            for name in os.listdir(self.source):
                path = os.path.join(self.source, name)
                if os.path.isdir(path) and not os.path.islink(path):
                    shutil.rmtree(path)
                else:
                    os.unlink(path)
            for name in os.listdir(staging):
                os.rename(os.path.join(staging, name), os.path.join(self.source, name))
            os.rmdir(staging)
            self._sync_all()
            self.cuts += 1
            self._tell()

    def sync_everything(self):
        with self.mutex:
            self._sync_all()
            self.syncs += 1
            self._tell()

    def _tell(self):
        temporary = self.state_file + ".new"
        with open(temporary, "w") as f:
            f.write("cuts %d syncs %d\n" % (self.cuts, self.syncs))
        os.rename(temporary, self.state_file)

    # ---- What the pass-through adds ----

    def fsync(self, path, datasync, fh):
        super().fsync(path, datasync, fh)
        self._sync_file(fh)

    def opendir(self, path):
        if path in self._listed("unreadable"):
            raise fusepy.FuseOSError(errno.EACCES)
        return 0

    def releasedir(self, path, fh):
        return 0

    def fsyncdir(self, path, datasync, fh):
        if path in self._listed("failing-syncs"):
            raise fusepy.FuseOSError(errno.EIO)
        self._sync_folder(path)

    def _listed(self, kind):
        """The folders the file STATEFILE.<kind> lists."""
        try:
            with open(self.state_file + "." + kind) as f:
                return {line.rstrip("\n") for line in f if line.strip()}
        except FileNotFoundError:
            return set()


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    lose_entries = True
    if len(sys.argv) == 5:
        if sys.argv[4] not in ("--lose=all", "--lose=data"):
            sys.exit(__doc__)
        lose_entries = sys.argv[4] == "--lose=all"
    # The signals wait for a thread of their own, which takes the lock of
    # the operations: the main thread stays in FUSE's loop.
    signals = {signal.SIGUSR1, signal.SIGUSR2}
    signal.pthread_sigmask(signal.SIG_BLOCK, signals)
    folder = PowerCutFolder(os.path.realpath(sys.argv[1]), sys.argv[3], lose_entries)

    def wait_for_signals():
        while True:
            received = signal.sigwait(signals)
            try:
                if received == signal.SIGUSR1:
                    folder.cut()
                else:
                    folder.sync_everything()
            except Exception as failure:  # told, and the test's wait runs out
                print("PowerCutFolder: %s failed: %r" % (signal.Signals(received).name, failure), flush=True)

    threading.Thread(target=wait_for_signals, daemon=True).start()
    fusepy.FUSE(folder, sys.argv[2], foreground=True, nothreads=True, attr_timeout=0, entry_timeout=0,
                negative_timeout=0, direct_io=True, fsname="powercut", **PassThroughFolder.mount_options)


if __name__ == "__main__":
    main()
