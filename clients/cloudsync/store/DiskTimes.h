#pragma once

// DiskTimes: how finely the disk holding a file keeps its modification time,
// and the comparison of a file's time with a recorded one that follows from
// it.
//
// Most disks keep at least whole seconds: a file given a record's time reads
// back that very second, and "the same time" means the same whole second.
// FAT keeps even seconds only, rounded down: a file given 12:00:05 reads back
// 12:00:04. There the record's time, as the disk keeps it, is the even second
// at or below it, and a file at that second is at the record's time. The
// window is the disk's rounding and nothing more: 12:00:03 or 12:00:06 is
// another time on FAT as everywhere.
//
// Which disks keep even seconds: a FAT file system of the kernel (statfs type
// MSDOS_SUPER_MAGIC, vfat and msdos) always; a FUSE file system (a FAT driver
// among others) when a probe says so, learned once per device number and
// kept for the process's life: a probe file is made in the folder asked
// about, under a temporary-download name the folder scans and the jobs'
// listings leave alone (NuvaroConnector::temporaryNameFor), given an odd
// second, read back and removed; the folder is reached from the root down
// without following a link (a path through a link is not probed). Every other file system keeps whole seconds,
// with no probe and no write. A probe that cannot be made (a folder without
// write permission) says "whole seconds" and is tried again at the next
// question.
//
// Thread-safe: the learned devices are guarded by a mutex of the class; any
// thread may ask.

#include <Poco/Types.h>

#include <string>

namespace Nuvaro {
namespace Sync {

class DiskTimes {
public:
    // True when `local`, the modification time (a UTC time value) the disk
    // shows for the item at `path`, is the time `recorded` (a UTC time value)
    // as that disk keeps it: the same whole second, or, on a disk that keeps
    // even seconds, the even second at or below it. The disk is only asked
    // about in that last case (the recorded second odd, the local one just
    // below it).
    // Worked example, recorded 12:00:05: local 12:00:05 is the same on every
    // disk; 12:00:04 is the same on FAT only; 12:00:03 and 12:00:06 never.
    static bool sameSecond(Poco::Int64 local, Poco::Int64 recorded, const std::string& path);

    // True when the disk holding the item at `path` (a file or a folder; a
    // link is not followed) keeps modification times in even seconds,
    // rounded down. False for a missing item and for every disk that keeps
    // whole seconds or finer.
    static bool keepsEvenSeconds(const std::string& path);
};

} // namespace Sync
} // namespace Nuvaro
