#include "StagingArea.h"

#include "FSUtil.h"
#include "NuvaroUtil.h"
#include "nuvarocbfs_Network.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <streambuf>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Nuvaro {
namespace Sync {

namespace {

const char* const kStaging = ".cache";

// The descriptor of dataPath + "/" + folder, reached as StagingArea says, or
// -1 with `error` (and `missing` when the folder is not there).
int reachFolder(const std::string& dataPath, const std::string& folder, bool makeMissing, std::string& error,
                bool* missing = nullptr) {
    FolderRefusal refusal;
    const int fd = openOwnPrivateFolder(dataPath, folder, makeMissing, refusal);
    if (fd < 0) {
        error = "Cannot reach the staging folder " + refusal.path + ": " + refusal.reason;
        if (missing)
            *missing = refusal.missing;
    }
    return fd;
}

bool plainName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::string systemError(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

} // namespace

// ---- The body's stream: a buffer written to the descriptor ----

class StagingArea::Download::Output : public std::ostream {
public:
    explicit Output(int fd) : std::ostream(nullptr), m_buffer(fd) { rdbuf(&m_buffer); }

private:
    class Buffer : public std::streambuf {
    public:
        explicit Buffer(int fd) : m_fd(fd), m_bytes(1 << 16) { setp(m_bytes.data(), m_bytes.data() + m_bytes.size()); }

    protected:
        int_type overflow(int_type c) override {
            if (!drain())
                return traits_type::eof();
            if (!traits_type::eq_int_type(c, traits_type::eof())) {
                *pptr() = traits_type::to_char_type(c);
                pbump(1);
            }
            return traits_type::not_eof(c);
        }
        int sync() override { return drain() ? 0 : -1; }

    private:
        // Writes what the buffer holds; false when the system refuses.
        bool drain() {
            const char* next = pbase();
            while (next < pptr()) {
                const ssize_t n = ::write(m_fd, next, static_cast<std::size_t>(pptr() - next));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    return false;
                next += n;
            }
            setp(m_bytes.data(), m_bytes.data() + m_bytes.size());
            return true;
        }

        int m_fd;
        std::vector<char> m_bytes;
    };

    Buffer m_buffer;
};

// ---- StagingArea ----

StagingArea::StagingArea(const std::string& dataPath) : m_dataPath(dataPath) {}

std::string StagingArea::pathOf(const std::string& relative) const {
    return m_dataPath + "/" + kStaging + (relative.empty() ? "" : "/" + relative);
}

void StagingArea::split(const std::string& relative, std::string& folder, std::string& name) {
    const std::string::size_type slash = relative.rfind('/');
    folder = std::string(kStaging) + (slash == std::string::npos ? "" : "/" + relative.substr(0, slash));
    name = slash == std::string::npos ? relative : relative.substr(slash + 1);
}

StagingArea::Place StagingArea::place(const std::string& relative, bool makeFolders) const {
    std::string folder, name, error;
    split(relative, folder, name);
    if (!plainName(name))
        return Place(-1, name, pathOf(relative), "Cannot stage " + pathOf(relative) + ": no file name");
    const int fd = reachFolder(m_dataPath, folder, makeFolders, error);
    return Place(fd, name, pathOf(relative), error);
}

bool StagingArea::removeTree(const std::string& relative, std::string& error) const {
    std::string folder, name;
    split(relative, folder, name);
    if (!plainName(name)) {
        error = "Cannot remove " + pathOf(relative) + ": no folder name";
        return false;
    }
    bool missing = false;
    const int fd = reachFolder(m_dataPath, folder, false, error, &missing);
    if (fd < 0 && missing)
        error.clear();
    if (fd < 0)
        return missing;
    const Place place(fd, name, pathOf(relative), "");
    struct stat info;
    if (!place.look(info))
        return true;
    if (S_ISLNK(info.st_mode)) {
        error = "Cannot remove " + place.path() + ": it is a link";
        return false;
    }
    if (place.removeAll())
        return true;
    error = "Cannot remove all of " + place.path();
    return false;
}

std::unique_ptr<StagingArea::Download> StagingArea::startDownload(const std::string& relative) const {
    std::unique_ptr<Download> download(new Download(place(relative, true)));
    std::string name;
    split(relative, download->m_folderRelative, name);
    download->m_dataPath = m_dataPath;
    const Place& at = download->m_place;
    if (!at.reached())
        return download;
    // The name the connector gives a body it writes beside a file: the
    // folder scans and the clean-up of leftovers know it.
    download->m_temporary = NuvaroConnector::temporaryNameFor(name);
    const std::string temporary = m_dataPath + "/" + download->m_folderRelative + "/" + download->m_temporary;
    const int fd = ::openat(at.folder(), download->m_temporary.c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) {
        download->m_error = systemError("Cannot create", temporary);
        download->m_temporary.clear();
        return download;
    }
    download->m_file = fd;
    // The umask may only have taken bits away; the mode is set all the same.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        download->m_error = systemError("Cannot set the permissions of", temporary);
        return download;
    }
    download->m_output.reset(new Download::Output(fd));
    return download;
}

// ---- Download ----

StagingArea::Download::Download(Place place) : m_place(std::move(place)) {}

StagingArea::Download::~Download() {
    m_output.reset();
    if (m_file >= 0)
        ::close(m_file);
    if (!m_finished && !m_temporary.empty() && m_place.reached())
        ::unlinkat(m_place.folder(), m_temporary.c_str(), 0);
}

bool StagingArea::Download::started() const {
    return m_output != nullptr;
}

std::ostream& StagingArea::Download::body() {
    // A download that never started has nowhere to write: a stream that
    // fails at once.
    static thread_local std::ostream nowhere(nullptr);
    return m_output ? static_cast<std::ostream&>(*m_output) : nowhere;
}

Poco::Int64 StagingArea::Download::size() const {
    struct stat info;
    if (m_file < 0 || ::fstat(m_file, &info) != 0)
        return -1;
    return static_cast<Poco::Int64>(info.st_size);
}

bool StagingArea::Download::finish(bool executable, const Poco::Timestamp& modified, std::string& error) {
    if (!started()) {
        error = this->error();
        return false;
    }
    const std::string written = m_place.path() + " (" + m_temporary + ")";
    if (!m_output->flush()) {
        error = systemError("Cannot write", written);
        return false;
    }
    if (!settleOpenFile(m_file, executable, modified, written, error))
        return false;
    // On disk now, while the other jobs run: the apply step renames the
    // staged file into place, and its own flush is then quick.
    if (::fsync(m_file) != 0) {
        error = systemError("Cannot write", written);
        return false;
    }
    // The folder written in must still be the one the staged file's path
    // leads to: one swapped meanwhile (moved away, a link put in its place)
    // is not. The rename below goes through the folder's descriptor, so the
    // path is only compared here, never written through; only when it leads
    // elsewhere is the folder reached again, for the reason.
    struct stat now, then;
    const std::string folderPath = m_dataPath + "/" + m_folderRelative;
    if (::stat(folderPath.c_str(), &now) != 0 || ::fstat(m_place.folder(), &then) != 0 ||
        now.st_dev != then.st_dev || now.st_ino != then.st_ino) {
        const int again = reachFolder(m_dataPath, m_folderRelative, false, error);
        if (again < 0)
            return false;
        ::close(again);
        error = "Cannot stage " + m_place.path() + ": its staging folder was replaced while the download was written";
        return false;
    }
    if (::renameat(m_place.folder(), m_temporary.c_str(), m_place.folder(), m_place.name().c_str()) != 0) {
        error = systemError("Cannot replace", m_place.path());
        return false;
    }
    m_finished = true;
    return true;
}

} // namespace Sync
} // namespace Nuvaro
