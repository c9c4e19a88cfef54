/*
 * Reports what a job's local side holds, straight from stat, lstat, statfs and open: the kind and
 * change-detecting state of an item, a move that replaces nothing, a probe of whether a disk takes
 * a name, a walk down a path below the job folder, and a text naming a folder's file system.
 * FOLocalKindOf is FOLocalStateOf cut to its kind, and FONameRefusedBy and FONoLinkBelow call it
 * on leading parts of a path, so every answer reflects the disk at the moment of the call. Nothing
 * is kept between calls.
 */
#include "FOLocalFiles.h"

#include "FOPathHelpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace Nuvaro {
namespace Sync {

namespace {

// Time values count 100 ns units, so ten million of them make one second.
const Poco::Int64 UNITS_PER_SECOND = 10000000;

} // namespace

FOLocalKind FOLocalKindOf(const std::string& path, bool followLink) {
    return FOLocalStateOf(path, followLink).kind;
}

bool FOLocalState::operator==(const FOLocalState& other) const {
    return kind == other.kind && size == other.size && modifiedNs == other.modifiedNs &&
           changedNs == other.changedNs && inode == other.inode;
}

FOLocalState FOLocalStateOf(const std::string& path, bool followLink) {
    FOLocalState state;
    struct stat info {};
    if (path.empty())
        return state;
    // On failure `state` still holds its defaults: kind Missing, every number zero.
    if ((followLink ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) {
        // Only "no such file" is missing: any other failure says nothing
        // about whether the item is there.
        if (errno != ENOENT && errno != ENOTDIR)
            state.kind = FOLocalKind::Unknown;
        return state;
    }
    if (S_ISREG(info.st_mode))
        state.kind = FOLocalKind::File;
    else if (S_ISDIR(info.st_mode))
        state.kind = FOLocalKind::Folder;
    else
        state.kind = FOLocalKind::Other;
    state.size = static_cast<Poco::Int64>(info.st_size);
    // Seconds and nanoseconds are merged into one count: tv_sec 2 and tv_nsec 5 give 2000000005.
    state.modifiedNs = static_cast<Poco::Int64>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    state.changedNs = static_cast<Poco::Int64>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    state.inode = static_cast<Poco::UInt64>(info.st_ino);
    return state;
}

bool FOMoveToFreeName(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // Only a file system or kernel that does not know the flag gets the plain rename; EEXIST and
    // every other failure return false with errno as renameat2 left it.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    return ::rename(from.c_str(), to.c_str()) == 0;
}

bool FONameRefusedBy(int error, const std::string& path) {
    if (error == EINVAL || error == EILSEQ || error == ENAMETOOLONG)
        return true;
    // ENOENT counts as a refused name only when the parent folder exists: "/j/a:b" with /j a
    // folder gives true, "/j/x/a" with /j/x missing gives false, and so does any path whose only
    // slash comes first.
    const std::string::size_type slash = path.rfind('/');
    return error == ENOENT && slash != std::string::npos && slash > 0 &&
           FOLocalKindOf(path.substr(0, slash)) == FOLocalKind::Folder;
}

int FOTryCreate(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return errno;
    ::close(fd);
    // One left behind (the removal refused) has the temporary form that a
    // job's run removes once this process is gone.
    ::unlink(path.c_str());
    return 0;
}

bool FOFolderListable(const std::string& path) {
    DIR* folder = path.empty() ? nullptr : ::opendir(path.c_str());
    if (!folder)
        return false;
    ::closedir(folder);
    return true;
}

std::vector<std::string> FOFoldersMissingOnTheWay(const std::string& path) {
    std::vector<std::string> missing;
    // Each pass drops the last component: "/j/a/b" tries "/j/a/b", then "/j/a", then stops at an
    // existing "/j".
    for (std::string folder = FORemoveEndingSlash(path); folder.size() > 1;
         folder = folder.substr(0, folder.rfind('/'))) {
        struct stat info {};
        if (::lstat(folder.c_str(), &info) == 0)
            break;
        missing.push_back(folder);
    }
    return missing;
}

bool FONoLinkBelow(const std::string& base, const std::string& path) {
    const std::string prefix = FOFolderPrefix(FORemoveEndingSlash(base));
    if (prefix.empty())
        return false;
    if (FOFolderPrefix(path) == prefix)
        return true;
    if (path.compare(0, prefix.size(), prefix) != 0)
        return false;
    std::string::size_type end = prefix.size();
    // Components after base's prefix are checked one lstat at a time; `last` also holds for a
    // component followed only by an ending slash.
    while (end < path.size()) {
        std::string::size_type next = path.find('/', end);
        const bool last = next == std::string::npos || next + 1 >= path.size();
        if (next == std::string::npos)
            next = path.size();
        switch (FOLocalKindOf(path.substr(0, next))) {
        case FOLocalKind::Missing:
            return true;
        case FOLocalKind::Folder:
            break;
        case FOLocalKind::File:
            if (!last)
                return false;
            break;
        case FOLocalKind::Other:
        case FOLocalKind::Unknown:
            return false;
        }
        end = next + 1;
    }
    return true;
}

std::string FOLocalDeviceOf(const std::string& path) {
    struct stat info {};
    if (path.empty() || ::stat(path.c_str(), &info) != 0)
        return std::string();
    char text[64];
    struct statfs fs {};
    unsigned int words[2] = {0, 0};
    if (::statfs(path.c_str(), &fs) == 0) {
        static_assert(sizeof(fs.f_fsid) == sizeof(words), "fsid_t is two 32-bit words");
        std::memcpy(words, &fs.f_fsid, sizeof(words));
    }
    // A zero fsid, whether statfs failed or the file system gives none, falls back to the device
    // numbers: major 8, minor 1 gives "dev:8:1".
    if (words[0] != 0 || words[1] != 0)
        std::snprintf(text, sizeof(text), "fsid:%08x:%08x", words[0], words[1]);
    else
        std::snprintf(text, sizeof(text), "dev:%u:%u", major(info.st_dev), minor(info.st_dev));
    return text;
}

Poco::Int64 FOWholeSecond(Poco::Int64 utcTimeValue) {
    Poco::Int64 seconds = utcTimeValue / UNITS_PER_SECOND;
    // Division truncates toward zero, so a negative value needs one second more: -15000000 gives
    // -1 with remainder -5000000, hence -2 seconds, -20000000.
    if (utcTimeValue % UNITS_PER_SECOND < 0)
        --seconds;
    return seconds * UNITS_PER_SECOND;
}

} // namespace Sync
} // namespace Nuvaro
