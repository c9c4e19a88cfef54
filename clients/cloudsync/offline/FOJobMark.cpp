#include "FOJobMark.h"

#include "FSUtil.h"

#include "NuvaroUtil.h"

#include <Poco/UUIDGenerator.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace Nuvaro {
namespace Sync {

namespace {

const char* const kPrefix = ".cloudsync-mark-";
const char* const kTemporarySuffix = ".new";
const char* const kContentStart = "cloudsync job mark ";
const std::string::size_type kIdLength = 32;
// More than a mark holds: a longer file is no mark.
const std::size_t kMostBytes = 128;

std::string markName(const std::string& id) {
    return kPrefix + id;
}

std::string markContent(const std::string& id) {
    return kContentStart + id + "\n";
}

// The folder of the mark, open for operations in it (no link followed below
// base), or -1 with the reason in `why`.
int openMarkFolder(const std::string& base, const std::string& relative, std::string& why, bool& missing) {
    FolderRefusal refusal;
    const int fd = openFolderBelow(base, relative, FolderWalk(), refusal);
    if (fd < 0) {
        why = refusal.path + ": " + refusal.reason;
        missing = refusal.missing;
    }
    return fd;
}

FOMarkState readMarkIn(int folder, const std::string& id, std::string& why) {
    // O_NONBLOCK: something else under the name (a FIFO) is never waited on.
    Nuvaro::Util::FileCloser file{::openat(folder, markName(id).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) {
        if (errno == ENOENT || errno == ELOOP)
            return FOMarkState::Absent; // none, or a link under its name
        why = std::strerror(errno);
        return FOMarkState::Unknown;
    }
    struct stat info {};
    if (::fstat(file.fd, &info) != 0) {
        why = std::strerror(errno);
        return FOMarkState::Unknown;
    }
    if (!S_ISREG(info.st_mode))
        return FOMarkState::Absent;
    char bytes[kMostBytes + 1];
    std::size_t length = 0;
    while (length < sizeof(bytes)) {
        const ssize_t got = ::read(file.fd, bytes + length, sizeof(bytes) - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            why = std::strerror(errno);
            return FOMarkState::Unknown;
        }
        if (got == 0)
            break;
        length += static_cast<std::size_t>(got);
    }
    return std::string(bytes, length) == markContent(id) ? FOMarkState::Present : FOMarkState::Absent;
}

// Moves the temporary file onto the mark's name, never over anything there.
bool renameIntoPlace(int folder, const std::string& from, const std::string& to) {
#ifdef RENAME_NOREPLACE
    if (::renameat2(folder, from.c_str(), folder, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return false;
#endif
    // A file system without that flag: the id is new, so nothing of its
    // name can be there but a leftover of this very write.
    struct stat info {};
    if (::fstatat(folder, to.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::renameat(folder, from.c_str(), folder, to.c_str()) == 0;
}

} // namespace

bool FOIsJobMarkId(const std::string& text) {
    if (text.size() != kIdLength)
        return false;
    for (char c : text)
        if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f'))
            return false;
    return true;
}

bool FOIsJobMarkName(const std::string& name) {
    const std::string::size_type prefix = std::strlen(kPrefix);
    if (name.compare(0, prefix, kPrefix) != 0)
        return false;
    std::string id = name.substr(prefix);
    const std::string::size_type suffix = std::strlen(kTemporarySuffix);
    if (id.size() == kIdLength + suffix && id.compare(kIdLength, suffix, kTemporarySuffix) == 0)
        id.erase(kIdLength);
    return FOIsJobMarkId(id);
}

std::string FONewJobMarkId() {
    std::string id = Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    return id;
}

FOMarkState FOReadJobMark(const std::string& base, const std::string& relative, const std::string& id,
                          std::string* why) {
    std::string reason;
    bool missing = false;
    FOMarkState state = FOMarkState::Unknown;
    if (!FOIsJobMarkId(id)) {
        state = FOMarkState::Absent;
    } else {
        Nuvaro::Util::FileCloser folder{openMarkFolder(base, relative, reason, missing)};
        if (folder.fd >= 0)
            state = readMarkIn(folder.fd, id, reason);
        else if (missing)
            state = FOMarkState::Absent;
    }
    if (why && state == FOMarkState::Unknown)
        *why = reason;
    return state;
}

bool FOWriteJobMark(const std::string& base, const std::string& relative, const std::string& id, std::string& why) {
    if (!FOIsJobMarkId(id)) {
        why = "not a mark id";
        return false;
    }
    bool missing = false;
    Nuvaro::Util::FileCloser folder{openMarkFolder(base, relative, why, missing)};
    if (folder.fd < 0)
        return false;
    const std::string name = markName(id);
    const std::string temporary = name + kTemporarySuffix;
    // Named alike for every id, so that the reason of a failure reads the
    // same at each run.
    if (!Nuvaro::Util::writeNewFileIn(folder.fd, temporary, "the job's mark", markContent(id), 0600, why))
        return false;
    if (!renameIntoPlace(folder.fd, temporary, name)) {
        why = std::strerror(errno);
        ::unlinkat(folder.fd, temporary.c_str(), 0);
        return false;
    }
    std::string readBack;
    const FOMarkState state = readMarkIn(folder.fd, id, readBack);
    // Synced with its folder before the job records it: a power cut must
    // not take away a mark the record names, which would refuse the folder
    // for good.
    if (state == FOMarkState::Present && Nuvaro::Util::syncFolder(folder.fd, "of the job's mark", why))
        return true;
    if (state != FOMarkState::Present)
        why = state == FOMarkState::Unknown ? "it cannot be read back: " + readBack : "it does not read back as written";
    ::unlinkat(folder.fd, name.c_str(), 0);
    return false;
}

void FORemoveJobMark(const std::string& base, const std::string& relative, const std::string& id) {
    if (!FOIsJobMarkId(id))
        return;
    std::string why;
    bool missing = false;
    Nuvaro::Util::FileCloser folder{openMarkFolder(base, relative, why, missing)};
    if (folder.fd < 0)
        return;
    std::string ignored;
    // Only the job's own file: a mark of this id as written, or its
    // temporary file.
    if (readMarkIn(folder.fd, id, ignored) == FOMarkState::Present)
        ::unlinkat(folder.fd, markName(id).c_str(), 0);
    struct stat info {};
    const std::string temporary = markName(id) + kTemporarySuffix;
    if (::fstatat(folder.fd, temporary.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
        ::unlinkat(folder.fd, temporary.c_str(), 0);
}

} // namespace Sync
} // namespace Nuvaro
