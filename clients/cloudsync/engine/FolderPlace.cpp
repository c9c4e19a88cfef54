/*
 * Implements FolderPlace, where each place owns one open folder descriptor and acts on its entry
 * only through descriptor-relative calls (fstatat, openat, unlinkat, renameat). Moving a place
 * hands the descriptor over and leaves -1 behind, so exactly one place closes it. beside
 * duplicates the descriptor, so a derived place closes its own copy. settle and readyToMove both
 * open the file through openFile before changing it. moveTo without replacing tries, in order, a
 * rename that refuses to replace, a hard link, and an exclusive empty placeholder.
 */
#include "FolderPlace.h"

#include "FSUtil.h"
#include "NuvaroUtil.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace Nuvaro {
namespace Sync {

namespace {

// errno is read here, so this must be called straight after the failing call, before anything else
// can change errno.
std::string systemError(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}


} // namespace

// Read bits become execute bits; for example, 0644 becomes 0755, 0640 becomes 0750 and 0600
// becomes 0700.
mode_t executableMode(mode_t mode) {
    mode |= S_IXUSR;
    mode |= (mode & S_IRGRP) ? S_IXGRP : 0;
    mode |= (mode & S_IROTH) ? S_IXOTH : 0;
    return mode;
}

bool settleOpenFile(int fd, bool executable, const Poco::Timestamp& modified, const std::string& label,
                    std::string& error) {
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        error = systemError("Cannot read", label);
        return false;
    }
    if (executable) {
        // Only permission bits are passed, never the file-type bits, and the mode is written only
        // when adding execute bits changes it.
        const mode_t mode = executableMode(info.st_mode & 07777);
        if (mode != (info.st_mode & 07777) && !Util::setFileMode(fd, mode)) {
            error = systemError("Cannot set the permissions of", label);
            return false;
        }
    }
    if (Util::setFileTime(fd, modified))
        return true;
    error = systemError("Cannot set the modification time of", label);
    return false;
}

// A non-empty caseTwin forces m_missing on, even when `missing` is false.
FolderPlace::FolderPlace(int folder, std::string name, std::string path, std::string error, std::string link,
                         bool missing, std::string caseTwin)
    : m_folder(folder), m_name(std::move(name)), m_path(std::move(path)), m_error(std::move(error)),
      m_link(std::move(link)), m_caseTwin(std::move(caseTwin)), m_missing(missing || !m_caseTwin.empty()) {}

FolderPlace::FolderPlace() : m_folder(-1) {}

FolderPlace::FolderPlace(FolderPlace&& other) noexcept
    : m_folder(other.m_folder), m_name(std::move(other.m_name)), m_path(std::move(other.m_path)),
      m_error(std::move(other.m_error)), m_link(std::move(other.m_link)), m_caseTwin(std::move(other.m_caseTwin)),
      m_missing(other.m_missing) {
    // The moved-from place must not close the descriptor this one now owns when it is destroyed.
    other.m_folder = -1;
}

FolderPlace& FolderPlace::operator=(FolderPlace&& other) noexcept {
    if (this != &other) {
        // The self-move guard keeps the descriptor open; otherwise it would be closed and then
        // taken over already closed.
        if (m_folder >= 0)
            ::close(m_folder);
        m_folder = other.m_folder;
        m_name = std::move(other.m_name);
        m_path = std::move(other.m_path);
        m_error = std::move(other.m_error);
        m_link = std::move(other.m_link);
        m_caseTwin = std::move(other.m_caseTwin);
        m_missing = other.m_missing;
        other.m_folder = -1;
    }
    return *this;
}

FolderPlace::~FolderPlace() {
    if (m_folder >= 0)
        ::close(m_folder);
}

FolderPlace FolderPlace::beside(const std::string& name) const {
    // The folder's path: the place's own for a folder, else without the
    // entry's name.
    const std::string folderPath = m_name.empty() || m_path.size() <= m_name.size()
                                       ? m_path
                                       : m_path.substr(0, m_path.size() - m_name.size() - 1);
    // For example, m_path "a/b/c.txt" with m_name "c.txt" gives folderPath "a/b" and path
    // "a/b/new". For a folder's own place (empty name), the new entry goes inside that folder.
    const std::string path = folderPath + "/" + name;
    // An unreached place passes on its error, link and missing state, so the caller still learns
    // why.
    if (!reached())
        return FolderPlace(-1, name, path, m_error, m_link, m_missing);
    // The duplicate gives the new place its own descriptor, which it closes independently of this
    // one.
    const int copy = ::fcntl(m_folder, F_DUPFD_CLOEXEC, 0);
    return FolderPlace(copy, name, path, copy < 0 ? systemError("Cannot reach the folder of", path) : std::string());
}

bool FolderPlace::sameFolderAs(const FolderPlace& other) const {
    struct stat here, there;
    return reached() && other.reached() && ::fstat(m_folder, &here) == 0 && ::fstat(other.m_folder, &there) == 0 &&
           here.st_dev == there.st_dev && here.st_ino == there.st_ino;
}

bool FolderPlace::list(std::vector<std::string>& names) const {
    return reached() && folderNames(m_folder, names);
}

bool FolderPlace::look(struct stat& info) const {
    // The place of a folder itself has an empty name, so look finds nothing there.
    return reached() && !m_name.empty() && ::fstatat(m_folder, m_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

int FolderPlace::openFile(std::string& error) const {
    if (!reached()) {
        error = m_error;
        return -1;
    }
    // With O_NOFOLLOW, a link at the name makes the open fail instead of being followed.
    const int fd = ::openat(m_folder, m_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = systemError("Cannot read", m_path);
        return -1;
    }
    struct stat info;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        // A folder left in the staging tree (by changes the server has
        // replaced since) is no staged file.
        error = "Cannot read " + m_path + ": not a file";
        ::close(fd);
        return -1;
    }
    return fd;
}

bool FolderPlace::removeFile() const {
    if (!reached())
        return false;
    struct stat info;
    // Nothing at the place already meets the goal, so this counts as success.
    if (!look(info))
        return true;
    if (S_ISDIR(info.st_mode)) {
        // errno is set here because callers read errno to learn why removal failed.
        errno = EISDIR;
        return false;
    }
    // An entry that vanished between look and unlinkat still leaves nothing there, which counts as
    // success.
    return ::unlinkat(m_folder, m_name.c_str(), 0) == 0 || errno == ENOENT;
}

bool FolderPlace::removeAll() const {
    if (!reached())
        return false;
    struct stat info;
    if (!look(info))
        return true;
    if (S_ISDIR(info.st_mode))
        return removeFolderAt(m_folder, m_name);
    return ::unlinkat(m_folder, m_name.c_str(), 0) == 0 || errno == ENOENT;
}

bool FolderPlace::settle(bool executable, const Poco::Timestamp& modified, std::string& error) const {
    // FileCloser closes the descriptor on every return path, and openFile has already filled
    // `error` when it fails.
    const Nuvaro::Util::FileCloser file{openFile(error)};
    return file.fd >= 0 && settleOpenFile(file.fd, executable, modified, m_path, error);
}

bool FolderPlace::onDeviceOf(const std::string& folder) const {
    struct stat here, there;
    // Unlike the other checks, ::stat takes a path and follows links in `folder`.
    return reached() && ::fstat(m_folder, &here) == 0 && ::stat(folder.c_str(), &there) == 0 &&
           here.st_dev == there.st_dev;
}

bool FolderPlace::readyToMove(mode_t mode, const Poco::Timestamp& modified, std::string& error) const {
    const Nuvaro::Util::FileCloser file{openFile(error)};
    if (file.fd < 0)
        return false;
    // Unlike settle, this sets exactly `mode`, not just added execute bits, and it also flushes
    // the file.
    if (!Util::setFileMode(file.fd, mode)) {
        error = systemError("Cannot set the permissions of", m_path);
        return false;
    }
    if (!Util::setFileTime(file.fd, modified)) {
        error = systemError("Cannot set the modification time of", m_path);
        return false;
    }
    if (::fsync(file.fd) != 0) {
        error = systemError("Cannot write", m_path);
        return false;
    }
    return true;
}

bool FolderPlace::moveTo(const FolderPlace& target, std::string& error, bool replace) const {
    if (!reached() || !target.reached()) {
        error = !reached() ? m_error : target.m_error;
        return false;
    }
    if (replace) {
        // Plain renameat replaces an existing target in one step.
        if (::renameat(m_folder, m_name.c_str(), target.m_folder, target.m_name.c_str()) == 0)
            return true;
        error = systemError("Cannot replace", target.m_path);
        return false;
    }
    // RENAME_NOREPLACE fails with EEXIST when the target is taken, and with EINVAL where the file
    // system lacks this rename.
    if (::renameat2(m_folder, m_name.c_str(), target.m_folder, target.m_name.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // A file system without that rename: a new name that fails when taken,
    // then the old name goes.
    if (errno == EINVAL) {
        // linkat fails when the target name exists; once the link succeeds, both names lead to the
        // file, and removing the old name completes the move.
        if (::linkat(m_folder, m_name.c_str(), target.m_folder, target.m_name.c_str(), 0) == 0) {
            ::unlinkat(m_folder, m_name.c_str(), 0);
            return true;
        }
        // Nor hard links (FAT, exFAT, many FUSE file systems).
        if (errno == EPERM || errno == EOPNOTSUPP || errno == ENOSYS)
            return moveOntoPlaceholder(target, error);
    }
    // errno here comes from the last call that failed, either renameat2 or linkat.
    error = systemError("Cannot create", target.m_path);
    return false;
}

bool FolderPlace::moveOntoPlaceholder(const FolderPlace& target, std::string& error) const {
    // Made exclusively: it fails when anything answers to the name, on a
    // disk that ignores letter case a twin under other case too.
    const int fd = ::openat(target.m_folder, target.m_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            S_IRUSR | S_IWUSR);
    if (fd < 0) {
        error = systemError("Cannot create", target.m_path);
        return false;
    }
    struct stat made;
    // The device and inode are recorded so the placeholder can be recognised later, before it is
    // replaced or removed.
    const bool known = ::fstat(fd, &made) == 0;
    ::close(fd);
    // Still the empty file made here (nobody took the name over meanwhile).
    auto stillPlaceholder = [&] {
        struct stat now;
        return known && ::fstatat(target.m_folder, target.m_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
               now.st_dev == made.st_dev && now.st_ino == made.st_ino && S_ISREG(now.st_mode) && now.st_size == 0;
    };
    // The placeholder check just before the rename narrows the window in which someone else's file
    // at that name could be replaced.
    if (stillPlaceholder() && ::renameat(m_folder, m_name.c_str(), target.m_folder, target.m_name.c_str()) == 0)
        return true;
    error = systemError("Cannot create", target.m_path);
    // Only the empty file made here is removed, so anything another process has put at the name
    // since stays.
    if (stillPlaceholder())
        ::unlinkat(target.m_folder, target.m_name.c_str(), 0);
    return false;
}

} // namespace Sync
} // namespace Nuvaro
