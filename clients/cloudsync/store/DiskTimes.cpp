#include "DiskTimes.h"

#include "AttributeManager.h"
#include "FSUtil.h"
#include "nuvarocbfs_Network.h"

#include <Poco/Logger.h>

#include <fcntl.h>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace Nuvaro {
namespace Sync {

namespace {

// statfs types (linux/magic.h).
const long kFatType = 0x4d44;       // MSDOS_SUPER_MAGIC: vfat and msdos
const long kFuseType = 0x65735546;  // FUSE_SUPER_MAGIC: fuse and fuseblk

// The odd second a probe file is given: 2001-09-09 01:46:41 UTC.
const time_t kOddSecond = 1000000001;

std::mutex learnedLock;
// FUSE devices probed: true when the disk keeps even seconds. Guarded by
// learnedLock.
std::map<dev_t, bool> learned;

Poco::Logger& log() {
    return Poco::Logger::get("AttributeManager");
}

// The folder a probe for `path` is made in: the item itself when it is a
// folder, else the folder holding it.
std::string probeFolderOf(const std::string& path, const struct stat& item) {
    if (S_ISDIR(item.st_mode))
        return path;
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// What a probe file in `folder` says: 1 when the disk keeps even seconds, 0
// when it keeps the odd second, -1 when no probe could be made.
int probe(const std::string& folder) {
    // Reached from the root down without following any link, so the probe
    // file is never made where a link on the way leads; a path with a link
    // in it is not probed (its disk counts as keeping whole seconds).
    const bool absolute = !folder.empty() && folder[0] == '/';
    FolderRefusal refusal;
    const int folderFd = openFolderBelow(absolute ? "/" : ".", absolute ? folder.substr(1) : folder, FolderWalk(),
                                         refusal);
    if (folderFd < 0)
        return -1;
    const std::string path = NuvaroConnector::temporaryNameFor(folder + "/.disk-times");
    const std::string name = path.substr(path.rfind('/') + 1);
    int answer = -1;
    const int fd = ::openat(folderFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        struct timespec times[2];
        times[0].tv_sec = kOddSecond;
        times[0].tv_nsec = 0;
        times[1] = times[0];
        struct stat info;
        if (::futimens(fd, times) == 0 && ::fstat(fd, &info) == 0)
            answer = info.st_mtim.tv_sec == kOddSecond - 1 ? 1 : 0;
        ::close(fd);
        ::unlinkat(folderFd, name.c_str(), 0);
    }
    ::close(folderFd);
    return answer;
}

} // namespace

bool DiskTimes::sameSecond(Poco::Int64 local, Poco::Int64 recorded, const std::string& path) {
    const Poco::Int64 localSecond = wholeSecondOf(local);
    const Poco::Int64 recordedSecond = wholeSecondOf(recorded);
    if (localSecond == recordedSecond)
        return true;
    // Seconds counted from 1582-10-15 are odd exactly when they are counted
    // from 1970-01-01 (12219292800 s apart), as a FAT disk's are.
    const bool odd = (recordedSecond % 2 + 2) % 2 == 1;
    return odd && localSecond == recordedSecond - 1 && keepsEvenSeconds(path);
}

bool DiskTimes::keepsEvenSeconds(const std::string& path) {
    struct stat item;
    struct statfs disk;
    if (::lstat(path.c_str(), &item) != 0 || ::statfs(path.c_str(), &disk) != 0)
        return false;
    if (static_cast<long>(disk.f_type) == kFatType)
        return true;
    if (static_cast<long>(disk.f_type) != kFuseType)
        return false;
    std::lock_guard<std::mutex> lock(learnedLock);
    const auto known = learned.find(item.st_dev);
    if (known != learned.end())
        return known->second;
    const std::string folder = probeFolderOf(path, item);
    const int answer = probe(folder);
    if (answer < 0)
        return false;
    learned[item.st_dev] = answer == 1;
    log().debug(std::string("The disk of ") + folder + " keeps modification times in " +
                      (answer == 1 ? "even seconds" : "whole seconds or finer"));
    return answer == 1;
}

} // namespace Sync
} // namespace Nuvaro
