/*
 * Provides the sync client's POSIX file operations. Recursive removal works through descriptors:
 * greedyRecursiveWipe opens the parent, and removeFolderAt and removeEntryAt then descend by name
 * using folderNames. Walks down a relative path go from openOwnPrivateFolder or ownPrivateFolders
 * to openFolderBelow, which opens each component with openFolderIn; when a FolderWalk asks for
 * private folders, makeOpenFolderOwn checks and sets each one's owner and mode. The remaining
 * functions test case-exact existence through FolderNames, apply owner-only modes, read the umask
 * and trim path strings. No state is kept between calls.
 */
#include "FSUtil.h"

#include "FolderNames.h"

#include "NuvaroUtil.h"

#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

namespace Nuvaro {
namespace Sync {

namespace {

// "link/" would make the system resolve the link; the name alone is judged.
std::string withoutTrailingSlashes(std::string path) {
    // Stops at one character, so "/" stays "/" and "a//" becomes "a".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

bool isSymbolicLink(const std::string& path) {
    struct stat st;
    // lstat judges the entry itself, so a link to a folder gives true; a missing path gives false.
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// nftw callback. Returning 0 keeps the walk going, so one failed chmod does not stop the others.
int restrictToOwner(const char* path, const struct stat*, int flag, struct FTW*) {
    // FTW_PHYS reports links as FTW_SL (or FTW_SLN) and never walks through them.
    if (flag == FTW_SL || flag == FTW_SLN)
        return 0;
    if (::chmod(path, S_IRWXU) != 0)
        Poco::Logger::root().trace(std::string("CHMOD failed for PATH: ") + path + ": " + std::strerror(errno));
    return 0;
}

// The open folder `fd` becomes this user's (`user`, the effective user id)
// only (0700): "" when it is, else why not; another user's folder is left as
// it is.
std::string makeOpenFolderOwn(int fd, uid_t user) {
    struct stat info;
    if (::fstat(fd, &info) != 0)
        return std::strerror(errno);
    if (!S_ISDIR(info.st_mode))
        return "it is not a folder";
    if (info.st_uid != user)
        return "it belongs to another user (uid " + std::to_string(info.st_uid) + ")";
    // 07777 also covers the setuid, setgid and sticky bits, so 02700 is rewritten while an exact
    // 0700 skips the call. fchmod needs a descriptor that is not O_PATH, which is why ownPrivate
    // walks open O_RDONLY.
    if ((info.st_mode & 07777) != S_IRWXU && ::fchmod(fd, S_IRWXU) != 0)
        return std::string("its mode cannot be set to 0700: ") + std::strerror(errno);
    return std::string();
}

// Opens the folder `name` in the open folder `parentFd` as `walk` says
// (openFolderBelow), never through a link: its descriptor, or -1 with
// `reason` (and `link` for a link) set. `made` tells whether it was made.
int openFolderIn(int parentFd, const std::string& name, const FolderWalk& walk, uid_t user, std::string& reason,
                 bool& link, bool& notFolder, bool& made) {
    made = false;
    link = false;
    notFolder = false;
    // Refused so that a walk can neither stay in place nor climb above the folder it came from.
    if (name == "." || name == "..") {
        reason = "it is no plain folder name";
        return -1;
    }
    // With O_NOFOLLOW a link in the last place fails to open instead of being entered. O_PATH
    // needs no read permission on the folder.
    const int how = (walk.ownPrivate ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(parentFd, name.c_str(), how);
    // EEXIST from mkdirat means the folder appeared after the failed open; both cases reopen, and
    // made is set only when this call created it.
    if (fd < 0 && errno == ENOENT && walk.makeMissing) {
        // Without ownPrivate the mode 0777 is narrowed by the umask.
        if (::mkdirat(parentFd, name.c_str(), walk.ownPrivate ? S_IRWXU : S_IRWXU | S_IRWXG | S_IRWXO) == 0)
            made = true;
        else if (errno != EEXIST) {
            reason = std::strerror(errno);
            return -1;
        }
        fd = ::openat(parentFd, name.c_str(), how);
    }
    if (fd < 0) {
        // Saved because fstatat below may overwrite errno.
        const int error = errno;
        struct stat info;
        // Tells apart why the open failed without following anything: a link, something that is no
        // folder, or else the original system error.
        if (::fstatat(parentFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
            link = S_ISLNK(info.st_mode);
            notFolder = !link && !S_ISDIR(info.st_mode);
            reason = link ? "it is a link" : notFolder ? "it is not a folder" : std::strerror(error);
        } else {
            reason = std::strerror(error);
        }
        return -1;
    }
    // The O_PATH descriptor is returned without any owner or mode check.
    if (!walk.ownPrivate)
        return fd;
    reason = makeOpenFolderOwn(fd, user);
    if (reason.empty())
        return fd;
    ::close(fd);
    return -1;
}

// Removes the entry `name` of the open folder `folderFd`, a folder with
// everything in it, never following a link; false when anything stayed.
bool removeEntryAt(int folderFd, const std::string& name) {
    struct stat info;
    if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(info.st_mode))
        return ::unlinkat(folderFd, name.c_str(), 0) == 0 || errno == ENOENT;
    // O_NOFOLLOW makes this fail if the folder was swapped for a link after the fstatat above.
    const int fd = ::openat(folderFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::vector<std::string> names;
    bool removed = folderNames(fd, names);
    for (const std::string& child : names)
        removed = removeEntryAt(fd, child) && removed;
    ::close(fd);
    // rmdir fails while anything is left inside, and an incomplete listing keeps the result false
    // too.
    return ::unlinkat(folderFd, name.c_str(), AT_REMOVEDIR) == 0 && removed;
}

} // namespace

bool greedyRecursiveWipe(const std::string& path) {
    Poco::Logger& log = Poco::Logger::root();
    log.debug("##### Begin Wipe: === " + path);
    try {
        const std::string target = withoutTrailingSlashes(path);
        Poco::File folder(target);
        // The lstat check comes first because Poco's exists and isDirectory follow links.
        if (target.empty() || isSymbolicLink(target) || !folder.exists() || !folder.isDirectory())
            return false;
        Poco::Path parts(target);
        const std::string above = parts.parent().toString();
        // An empty parent falls back to the current folder. Example: "/d/x" opens "/d" and then
        // removes "x" inside it.
        const int parent = ::open(above.empty() ? "." : above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0)
            return false;
        const bool removed = removeFolderAt(parent, parts.getFileName());
        ::close(parent);
        if (removed)
            log.debug("######## End Wipe: === " + path);
        return removed;
    } catch (...) {
        return false;
    }
}

bool caseSensitiveFileExists(const std::string& path) {
    // A fresh FolderNames each call, so no folder reading is kept between calls.
    FolderNames names;
    return names.exists(path);
}

bool caseSensitivePathExists(const std::string& root, const std::string& relative) {
    FolderNames names;
    std::string path = root;
    std::string::size_type start = 0;
    // One FolderNames for the whole path, so each folder is read at most once. Example: root "/r",
    // relative "docs/a.txt" checks "/r/docs", then "/r/docs/a.txt". A leading "/" or "//" gives an
    // empty name, which exists answers false.
    while (start < relative.size()) {
        std::string::size_type end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        path += "/" + relative.substr(start, end - start);
        if (!names.exists(path))
            return false;
        start = end + 1;
    }
    // An empty relative checked nothing and is false.
    return !relative.empty();
}

void setCustomPermissions(std::string path) {
    Poco::Logger::root().trace("Running CHMOD: for PATH: " + path);
    if (path.empty())
        return;
    ::nftw(withoutTrailingSlashes(path).c_str(), restrictToOwner, 16, FTW_PHYS);
}

bool createPrivateFolders(const std::string& path) {
    std::string::size_type start = 0;
    // Using <= also handles the last component, which has no slash after it. Example: "/d/a/b"
    // yields "", "/d", "/d/a" and "/d/a/b"; the empty prefix is skipped.
    while (start <= path.size()) {
        std::string::size_type end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string prefix = path.substr(0, end);
        struct stat info;
        // stat follows links, so a link to an existing folder counts as present and is left alone.
        if (!prefix.empty() && ::stat(prefix.c_str(), &info) != 0) {
            if (::mkdir(prefix.c_str(), S_IRWXU) != 0 && errno != EEXIST)
                return false;
            // The umask may have taken bits away, never added any; this
            // only restores the owner's.
            ::chmod(prefix.c_str(), S_IRWXU);
        }
        start = end + 1;
    }
    struct stat info;
    // The final check follows links too.
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool makeFolderPrivate(const std::string& path) {
    // O_NOFOLLOW fails on a link in the last place, so that case gives false; folders above it are
    // reached as given.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool made = makeOpenFolderOwn(fd, ::geteuid()).empty();
    ::close(fd);
    return made;
}

FolderRefusal ownPrivateFolders(const std::string& base, const std::string& relative) {
    FolderRefusal refusal;
    // The descriptor only proves that the walk succeeded, so it is closed at once.
    const int fd = openOwnPrivateFolder(base, relative, true, refusal);
    if (fd >= 0)
        ::close(fd);
    return refusal;
}

int openOwnPrivateFolder(const std::string& base, const std::string& relative, bool makeMissing,
                         FolderRefusal& refusal) {
    FolderWalk walk;
    walk.makeMissing = makeMissing;
    walk.ownPrivate = true;
    return openFolderBelow(base, relative, walk, refusal);
}

int openFolderBelow(const std::string& base, const std::string& relative, const FolderWalk& walk,
                    FolderRefusal& refusal, std::vector<std::string>* made) {
    refusal = FolderRefusal();
    // The base is opened following links and is never checked for owner or mode; only the folders
    // below it are.
    int fd = ::open(base.c_str(), (walk.ownPrivate ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        refusal.path = base;
        refusal.reason = std::strerror(errno);
        refusal.missing = errno == ENOENT;
        return -1;
    }
    std::string path = base;
    const uid_t user = walk.ownPrivate ? ::geteuid() : 0;
    std::string::size_type start = 0;
    while (start < relative.size()) {
        std::string::size_type end = relative.find('/', start);
        if (end == std::string::npos)
            end = relative.size();
        const std::string name = relative.substr(start, end - start);
        start = end + 1;
        // Empty components, as in "a//b" or a trailing "/", are skipped without changing path.
        if (name.empty())
            continue;
        path += "/" + name;
        std::string reason;
        bool link = false, notFolder = false, madeHere = false;
        const int next = openFolderIn(fd, name, walk, user, reason, link, notFolder, madeHere);
        if (next < 0) {
            struct stat info;
            // Checked afresh after the failure: ENOENT marks the folder missing whether or not
            // makeMissing was set.
            const bool missing = ::fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
            ::close(fd);
            refusal.path = path;
            refusal.reason = reason;
            refusal.missing = missing;
            refusal.link = link;
            refusal.notFolder = notFolder;
            return -1;
        }
        // named is not asked about folders this walk made, since they carry exactly the name
        // given; it receives the parent's descriptor.
        if (!madeHere && walk.named && !walk.named(fd, path)) {
            ::close(next);
            ::close(fd);
            refusal.path = path;
            refusal.reason = "it is there only under another letter case";
            refusal.missing = true;
            refusal.caseTwin = true;
            return -1;
        }
        if (madeHere && made)
            made->push_back(path);
        ::close(fd);
        fd = next;
    }
    return fd;
}

bool folderNames(int folderFd, std::vector<std::string>& names) {
    // The stream takes a descriptor of its own: the caller's stays open.
    const int fd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR* folder = ::fdopendir(fd);
    if (folder == nullptr) {
        ::close(fd);
        return false;
    }
    for (;;) {
        // readdir returns null both at the end and on error, so errno, cleared before each call,
        // is the only way to tell them apart.
        errno = 0;
        const struct dirent* entry = ::readdir(folder);
        if (entry == nullptr)
            break;
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    const bool whole = errno == 0;
    ::closedir(folder);
    return whole;
}

bool removeFolderAt(int folderFd, const std::string& name) {
    struct stat info;
    // Only a single real component naming a folder itself passes; a link to a folder is refused
    // because fstatat does not follow it.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        ::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode))
        return false;
    return removeEntryAt(folderFd, name);
}

mode_t usualNewFileMode() {
    // umask(2) cannot read the mask without setting it, which would change
    // it for every thread for a moment.
    mode_t mask = 022;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "Umask:") == 0) {
            // Parses the octal field of the "Umask:" line. Example: 022 gives 0644 and 077 gives
            // 0600.
            mask = static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
            break;
        }
    }
    return 0666 & ~mask;
}

void FSUtilSplitFolder(const std::string& path, std::string& name, std::string& parent) {
    if (path.empty())
        return;
    Poco::StringTokenizer parts(path, "/");
    if (parts.count() == 0)
        return;
    // Every token except the last joins parent. A string made only of "/" gives no tokens, so
    // nothing changes.
    for (std::size_t i = 0; i + 1 < parts.count(); ++i)
        parent += parts[i] + "/";
    name = parts[parts.count() - 1];
}

std::string FSUtilRemoveEndingSlash(const std::string& path) {
    // Only one character is removed: "a//" becomes "a/".
    if (path.size() > 1 && (path.back() == '/' || path.back() == '\\'))
        return path.substr(0, path.size() - 1);
    return path;
}

std::string FSUtilRemoveDoubleSlash(const std::string& path) {
    if (path.size() < 2)
        return path;
    std::string result = path;
    Poco::replaceInPlace(result, std::string("//"), std::string("/"));
    Poco::replaceInPlace(result, std::string("\\\\"), std::string("\\"));
    return result;
}

bool isUNCPath(const std::string&) {
    return false;
}

std::string getLongPrefix(const std::string& path) {
    return path;
}

bool DeleteDirectoryWin32(const std::string&, bool) {
    return false;
}

} // namespace Sync
} // namespace Nuvaro
