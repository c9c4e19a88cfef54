// File checksum, file times and atomic file replacement of Nuvaro::Util (see NuvaroUtil.h).

#include "NuvaroUtil.h"

#include <Poco/Checksum.h>
#include <Poco/Path.h>
#include <Poco/UUIDGenerator.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Nuvaro {
namespace Util {

namespace {

const std::size_t kBlockSize = 256 * 1024;

} // namespace

FileCloser::~FileCloser() {
    if (fd >= 0) ::close(fd);
}

bool getFileCRC(const std::string& path, std::string& crc, long start, long length, volatile bool* cancel) {
    if (start == -1) start = 0;
    if (start < 0 || length < -1) return false;

    FileCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return false;
    struct stat info;
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;

    Poco::Checksum crc32(Poco::Checksum::TYPE_CRC32);
    Poco::Checksum adler32(Poco::Checksum::TYPE_ADLER32);
    std::vector<char> block(kBlockSize);
    off_t offset = static_cast<off_t>(start);
    bool toEnd = length == -1;
    Poco::UInt64 left = toEnd ? 0 : static_cast<Poco::UInt64>(length);
    while (toEnd || left > 0) {
        if (cancel != nullptr && *cancel) return false;
        std::size_t want = toEnd || left > kBlockSize ? kBlockSize : static_cast<std::size_t>(left);
        ssize_t got = ::pread(file.fd, block.data(), want, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;  // end of file
        crc32.update(block.data(), static_cast<unsigned>(got));
        adler32.update(block.data(), static_cast<unsigned>(got));
        offset += got;
        if (!toEnd) left -= static_cast<Poco::UInt64>(got);
    }
    char text[17];
    std::snprintf(text, sizeof(text), "%08x%08x", static_cast<unsigned>(crc32.checksum()),
                  static_cast<unsigned>(adler32.checksum()));
    crc = text;
    return true;
}

bool setFileTime(int fd, const Poco::Timestamp& modified) {
    struct timespec times[2];
    const Poco::Int64 micros = modified.epochMicroseconds();
    times[0].tv_sec = static_cast<time_t>(micros / 1000000);
    times[0].tv_nsec = static_cast<long>(micros % 1000000) * 1000;
    if (times[0].tv_nsec < 0) {
        times[0].tv_sec -= 1;
        times[0].tv_nsec += 1000000000L;
    }
    times[1] = times[0];
    return ::futimens(fd, times) == 0;
}

namespace {

bool folderCannotBeSynced(int error) {
    return error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS;
}

// The whole-disk flushes made so far (diskFlushesForTesting).
std::atomic<std::size_t> diskFlushes{0};

// A descriptor, open for reading, of the entry `placed` of the folder
// `folderFd` on the disk `device`: reached without following a link, a file
// or a folder only (opening anything else could act on a device), opened
// again for reading through the first descriptor. -1 when there is none.
int readableEntry(int folderFd, const std::string& placed, dev_t device) {
    if (placed.empty() || placed == "." || placed == ".." || placed.find('/') != std::string::npos)
        return -1;
    FileCloser entry{::openat(folderFd, placed.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)};
    struct stat info;
    if (entry.fd < 0 || ::fstat(entry.fd, &info) != 0 || info.st_dev != device ||
        !(S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)))
        return -1;
    const std::string self = "/proc/self/fd/" + std::to_string(entry.fd);
    return ::open(self.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// A descriptor, open for reading, of the nearest folder above the folder
// `folderFd` (described by `folder`) on the same disk that can be read
// (each folder above is reached by "..", never through a link). -1 when no
// folder up to the disk's top can be read.
int readableFolderAbove(int folderFd, const struct stat& folder) {
    FileCloser current{::openat(folderFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC)};
    struct stat here = folder;
    // A path is at most PATH_MAX long, so a walk of that many ".." has met
    // the disk's top (or the root) long before.
    for (int step = 0; current.fd >= 0 && step < PATH_MAX / 2; ++step) {
        FileCloser above{::openat(current.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC)};
        struct stat info;
        if (above.fd < 0 || ::fstat(above.fd, &info) != 0 || info.st_dev != folder.st_dev ||
            (info.st_ino == here.st_ino && info.st_dev == here.st_dev))
            break;
        const int readable = ::openat(above.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (readable >= 0)
            return readable;
        here = info;
        std::swap(current.fd, above.fd);
    }
    return -1;
}

// Syncs the whole file system of the folder `folderFd`, which cannot be
// read, through the entry `placed` of it, or else the nearest folder above
// it on the same disk that can be read; not again when `round` flushed that
// disk already. Synced when that worked; NotSyncable when nothing on the
// disk could be opened for it; Failed when the disk refuses the sync.
FolderSync syncDiskOf(int folderFd, const std::string& label, std::string& error, DiskFlushes* round,
                      const std::string& placed) {
    struct stat folder;
    if (::fstat(folderFd, &folder) != 0) {
        error = "Cannot sync the folder " + label + ": " + std::strerror(errno);
        return FolderSync::Failed;
    }
    if (round != nullptr && round->flushed(folder.st_dev))
        return FolderSync::WholeDisk;
    FileCloser readable{readableEntry(folderFd, placed, folder.st_dev)};
    if (readable.fd < 0)
        readable.fd = readableFolderAbove(folderFd, folder);
    if (readable.fd < 0)
        return FolderSync::NotSyncable;
    if (::syncfs(readable.fd) != 0) {
        error = "Cannot sync the disk of the folder " + label + ": " + std::strerror(errno);
        return FolderSync::Failed;
    }
    ++diskFlushes;
    if (round != nullptr)
        round->noteFlushed(folder.st_dev);
    return FolderSync::WholeDisk;
}

FolderSync syncEntriesOf(int folderFd, const std::string& label, std::string& error, DiskFlushes* round,
                         const std::string& placed) {
    // A descriptor opened with O_PATH cannot be synced: the folder is opened
    // again through it, for reading.
    FileCloser folder{::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd < 0) {
        const int openError = errno;
        if (openError != EACCES && openError != EPERM) {
            error = "Cannot sync the folder " + label + ": " + std::strerror(openError);
            return FolderSync::Failed;
        }
        const FolderSync disk = syncDiskOf(folderFd, label, error, round, placed);
        if (disk == FolderSync::Failed)
            return disk;
        error = "Cannot sync the folder " + label + ": " + std::strerror(openError);
        return disk;
    }
    if (::fsync(folder.fd) == 0 || folderCannotBeSynced(errno))
        return FolderSync::Synced;
    error = "Cannot sync the folder " + label + ": " + std::strerror(errno);
    return FolderSync::Failed;
}

FolderSync syncEntriesAt(const std::string& path, std::string& error, DiskFlushes* round, const std::string& placed) {
    // O_PATH needs no permission on the folder itself: one that cannot be
    // read is still reached, and synced through the disk.
    FileCloser folder{::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd < 0) {
        error = "Cannot sync the folder " + path + ": " + std::strerror(errno);
        return FolderSync::Failed;
    }
    return syncEntriesOf(folder.fd, path, error, round, placed);
}

} // namespace

bool DiskFlushes::flushed(dev_t device) const {
    return std::find(m_devices.begin(), m_devices.end(), device) != m_devices.end();
}

void DiskFlushes::noteFlushed(dev_t device) {
    if (!flushed(device))
        m_devices.push_back(device);
}

std::size_t diskFlushesForTesting() { return diskFlushes.load(); }

FolderSync syncFolderEntries(int folderFd, const std::string& label, std::string& error) {
    return syncEntriesOf(folderFd, label, error, nullptr, std::string());
}

FolderSync syncFolderEntries(int folderFd, const std::string& label, std::string& error, DiskFlushes& round,
                             const std::string& placed) {
    return syncEntriesOf(folderFd, label, error, &round, placed);
}

bool syncFolder(int folderFd, const std::string& label, std::string& error) {
    std::string why;
    if (syncFolderEntries(folderFd, label, why) != FolderSync::Failed)
        return true;
    error = why;
    return false;
}

FolderSync syncFolderEntries(const std::string& path, std::string& error) {
    return syncEntriesAt(path, error, nullptr, std::string());
}

FolderSync syncFolderEntries(const std::string& path, std::string& error, DiskFlushes& round,
                             const std::string& placed) {
    return syncEntriesAt(path, error, &round, placed);
}

bool syncFolder(const std::string& path, std::string& error) {
    std::string why;
    if (syncFolderEntries(path, why) != FolderSync::Failed)
        return true;
    error = why;
    return false;
}

bool setFileMode(int fd, mode_t mode) {
    return ::fchmod(fd, mode) == 0 || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM;
}

namespace {

bool writeAll(int fd, const char* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        ssize_t n = ::write(fd, data + written, size - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    return true;
}

// Makes the new file `name` in the open folder `folderFd` (AT_FDCWD: `name`
// is a path) with `fill`, gives it `modified` (when not null) and flushes it
// to disk. The file is created exclusively, so nothing already there (a
// link included) is ever written through. It gets `mode`, exactly (umasked
// false) or narrowed by the process's umask like any newly created file
// (umasked true). On failure the file is removed and `error` says why;
// `label` names it in the texts.
bool writeNewFileAt(int folderFd, const std::string& name, const std::string& label, mode_t mode, bool umasked,
                    const std::function<bool(int fd, std::string& error)>& fill, const Poco::Timestamp* modified,
                    std::string& error) {
    int fd = ::openat(folderFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        error = "Cannot create " + label + ": " + std::strerror(errno);
        return false;
    }
    bool ok = true;
    if (!umasked && !setFileMode(fd, mode)) {
        ok = false;
        error = "Cannot set the permissions of " + label + ": " + std::strerror(errno);
    }
    if (ok) ok = fill(fd, error);
    if (ok && modified != nullptr && !setFileTime(fd, *modified)) {
        ok = false;
        error = "Cannot set the modification time of " + label + ": " + std::strerror(errno);
    }
    // The bytes, the mode and the time together: a power cut after a rename
    // of the file finds it as it was made here.
    if (ok && ::fsync(fd) != 0) {
        ok = false;
        error = "Cannot write " + label + ": " + std::strerror(errno);
    }
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = "Cannot write " + label + ": " + std::strerror(errno);
    }
    if (!ok) ::unlinkat(folderFd, name.c_str(), 0);
    return ok;
}

// Writes the temporary file of `path` with `fill` (writeNewFileAt), renames
// it over `path` and syncs the folder. On failure the temporary file is
// removed, `path` is as it was (but after a failed sync of the folder), and
// `error` says why.
bool replaceThroughTemporary(const std::string& path, mode_t mode, bool umasked,
                             const std::function<bool(int fd, std::string& error)>& fill,
                             const Poco::Timestamp* modified, std::string& error) {
    const std::string temp = replacementTemporaryPath(path);
    if (!writeNewFileAt(AT_FDCWD, temp, temp, mode, umasked, fill, modified, error)) return false;
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        error = "Cannot replace " + path + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    const std::string folder = Poco::Path(path).parent().toString();
    return syncFolder(folder.empty() ? std::string(".") : folder, error);
}

// The filler of a text: `content` into `out`.
std::function<bool(int out, std::string& error)> contentOf(const std::string& content, const std::string& label) {
    return [&content, label](int out, std::string& failure) {
        if (writeAll(out, content.data(), content.size())) return true;
        failure = "Cannot write " + label + ": " + std::strerror(errno);
        return false;
    };
}

// The filler of a copy: every byte of the open regular file `source` from
// its first, whatever its position, into `out`.
std::function<bool(int out, std::string& error)> copyOf(int source, const std::string& sourceName,
                                                         const std::string& label) {
    return [source, sourceName, label](int out, std::string& failure) {
        std::vector<char> block(kBlockSize);
        off_t offset = 0;
        for (;;) {
            ssize_t got = ::pread(source, block.data(), block.size(), offset);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                failure = "Cannot read " + sourceName + ": " + std::strerror(errno);
                return false;
            }
            if (got == 0) return true;
            offset += got;
            if (!writeAll(out, block.data(), static_cast<std::size_t>(got))) {
                failure = "Cannot write " + label + ": " + std::strerror(errno);
                return false;
            }
        }
    };
}

// The open `source` is a regular file; false with `error` otherwise.
bool readableFile(int source, const std::string& sourceName, std::string& error) {
    struct stat info;
    if (::fstat(source, &info) != 0) {
        error = "Cannot read " + sourceName + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        error = "Cannot read " + sourceName + ": not a file";
        return false;
    }
    return true;
}

} // namespace

bool replaceFile(const std::string& path, const std::string& content, std::string& error) {
    mode_t mode = S_IRUSR | S_IWUSR;
    struct stat existing;
    if (::stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 07777;
    return replaceFile(path, content, mode, error);
}

bool replaceFile(const std::string& path, const std::string& content, mode_t mode, std::string& error) {
    return replaceThroughTemporary(path, mode, false, contentOf(content, "the temporary file of " + path), nullptr,
                                   error);
}

bool writeNewFile(const std::string& path, const std::string& content, mode_t mode, std::string& error) {
    return writeNewFileIn(AT_FDCWD, path, path, content, mode, error);
}

bool writeNewFileIn(int folderFd, const std::string& name, const std::string& label, const std::string& content,
                    mode_t mode, std::string& error) {
    return writeNewFileAt(folderFd, name, label, mode, false, contentOf(content, label), nullptr, error);
}

bool replaceFileFrom(const std::string& path, const std::string& source, const Poco::Timestamp* modified,
                     std::string& error) {
    FileCloser in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) {
        error = "Cannot read " + source + ": " + std::strerror(errno);
        return false;
    }
    return replaceFileFrom(path, in.fd, source, modified, error);
}

bool replaceFileFrom(const std::string& path, int source, const std::string& sourceName,
                     const Poco::Timestamp* modified, std::string& error) {
    if (!readableFile(source, sourceName, error)) return false;
    struct stat existing;
    const bool replacing = ::stat(path.c_str(), &existing) == 0;
    if (replacing && S_ISDIR(existing.st_mode)) {
        error = "Cannot replace " + path + ": a folder of that name exists";
        return false;
    }
    const mode_t mode = replacing ? existing.st_mode & 07777 : 0666;
    return replaceThroughTemporary(path, mode, !replacing,
                                   copyOf(source, sourceName, "the temporary file of " + path), modified, error);
}

bool copyToNewFileAt(int folderFd, const std::string& name, const std::string& label, int source,
                     const std::string& sourceName, mode_t mode, const Poco::Timestamp* modified, std::string& error) {
    return readableFile(source, sourceName, error) &&
           writeNewFileAt(folderFd, name, label, mode, false, copyOf(source, sourceName, label), modified, error);
}

std::string replacementTemporaryPath(const std::string& path) {
    Poco::Path target(path);
    return target.parent().toString() + replacementTemporaryName(target.getFileName());
}

std::string replacementTemporaryName(const std::string& name) {
    const std::size_t maxName = 255 - (1 + 1 + 36 + 4);
    return "." + (name.size() > maxName ? name.substr(0, maxName) : name) + "." +
           Poco::UUIDGenerator::defaultGenerator().createRandom().toString() + ".tmp";
}

bool isReplacementTemporaryName(const std::string& name) {
    // "." + NAME + "." + 36 characters of a UUID + ".tmp"
    const std::size_t uuidLength = 36;
    const std::string suffix = ".tmp";
    if (name.size() < 1 + 1 + 1 + uuidLength + suffix.size() || name[0] != '.' ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::size_t uuidAt = name.size() - suffix.size() - uuidLength;
    if (name[uuidAt - 1] != '.') return false;
    for (std::size_t i = 0; i < uuidLength; ++i) {
        const char c = name[uuidAt + i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

} // namespace Util
} // namespace Nuvaro
