#include "HeldBackChanges.h"

#include "CloudPath.h"
#include "FSSyncDB.h"
#include "NuvaroUtil.h"
#include "WorkerHelpers.h"

#include <Poco/Base64Decoder.h>
#include <Poco/Base64Encoder.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/Timestamp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace Nuvaro {
namespace Sync {

namespace {

std::string base64(const Nuvaro::Data::RawData& raw) {
    std::ostringstream out;
    Poco::Base64Encoder encoder(out);
    encoder.rdbuf()->setLineLength(0);
    encoder.write(reinterpret_cast<const char*>(raw.getData()), static_cast<std::streamsize>(raw.getSize()));
    encoder.close();
    return out.str();
}

// Throws Poco::DataFormatException for a text that is not base64.
std::string unbase64(const std::string& text) {
    std::istringstream in(text);
    Poco::Base64Decoder decoder(in);
    // Read from the buffer itself, so that its exception is not swallowed.
    return std::string(std::istreambuf_iterator<char>(decoder.rdbuf()), std::istreambuf_iterator<char>());
}

// A line of the file is far shorter (a record and three paths); a longer
// one is damage, and is skipped without being kept in memory.
const std::size_t kMaxLineBytes = 1 << 20;

// Reads the open file `fd` line by line, handing each line that ends in a
// line break (without it) to `line`; a line longer than kMaxLineBytes, and a
// last line without its line break (the file was cut short), go to `bad`.
// False with errno when a read failed.
template <typename Line, typename Bad>
bool readLines(int fd, Line line, Bad bad) {
    std::vector<char> block(65536);
    std::string current;
    bool tooLong = false;
    for (;;) {
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        const char* at = block.data();
        const char* const end = at + got;
        while (at < end) {
            const char* const newline =
                static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
            const char* const stop = newline ? newline : end;
            if (!tooLong && current.size() + static_cast<std::size_t>(stop - at) <= kMaxLineBytes)
                current.append(at, stop);
            else
                tooLong = true;
            at = stop;
            if (!newline)
                break;
            ++at;
            if (tooLong)
                bad();
            else
                line(current);
            current.clear();
            tooLong = false;
        }
    }
    if (tooLong || !current.empty())
        bad();
    return true;
}

// Sets `file` aside as `name` and puts `content` in its place (nothing
// when it is empty). A regular file is linked aside and then replaced in
// one rename, so a kill leaves the file under one of the two names; a file
// that cannot be linked (another owner's), a folder or a link is renamed
// aside, and `content` written after it (killed in between, the file is
// aside and nothing in its place). `aside` is `name` once the file is
// there. False with `error` (the system's text, or the write's).
bool setAsideAndReplace(const std::string& file, const std::string& name, const std::string& content,
                        std::string& aside, std::string& error) {
    struct stat info;
    const bool regular = ::lstat(file.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    const bool linked = regular && ::link(file.c_str(), name.c_str()) == 0;
    if (!linked && ::rename(file.c_str(), name.c_str()) != 0) {
        error = std::strerror(errno);
        return false;
    }
    aside = name;
    if (!content.empty())
        return Nuvaro::Util::replaceFile(file, content, S_IRUSR | S_IWUSR, error);
    if (linked && ::unlink(file.c_str()) != 0 && errno != ENOENT) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}


// Reads the file `path` line by line, handing each line (without its line
// break) to `line`, which is false for a line that does not read. "" when
// every line read, or there is no file; else why the file cannot be used.
template <typename Line>
std::string readFileLines(const std::string& path, Line line) {
    // Never through a link, and a FIFO in its place does not block.
    const Nuvaro::Util::FileCloser file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0)
        return errno == ENOENT ? std::string() : std::string("it cannot be opened: ") + std::strerror(errno);
    struct stat info;
    if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode))
        return "it is not a regular file";
    Poco::Int64 badLines = 0;
    const bool read = readLines(
        file.fd,
        [&](const std::string& text) {
            if (!line(text))
                ++badLines;
        },
        [&] { ++badLines; });
    if (!read)
        return std::string("it cannot be read: ") + std::strerror(errno);
    if (badLines > 0)
        return std::to_string(badLines) + (badLines == 1 ? " line of it does" : " lines of it do") + " not read";
    return std::string();
}

} // namespace

void HeldBackChanges::load() {
    if (m_loaded)
        return;
    m_loaded = true;
    m_damage = readFileLines(m_file, [&](const std::string& line) { return parseLine(line, m_held); });
    indexPaths();
    m_askAgainDamage = readFileLines(m_askAgainFile, [&](const std::string& line) {
        try {
            const std::string folder = fieldValue(line);
            if (folder.empty())
                return false;
            m_askingAgain.insert(folder);
            return true;
        } catch (...) {
            return false;
        }
    });
}

bool HeldBackChanges::parseLine(const std::string& line, std::map<std::string, Records>& held) {
    const std::vector<std::string> fields = lineFields(line);
    if (fields.size() != 6)
        return false;
    try {
        const std::string bytes = unbase64(fields[2]);
        boost::shared_ptr<Nuvaro::Data::RawData> raw(new Nuvaro::Data::RawData(bytes.data(), bytes.size()));
        FSSyncRecordPtr record(new FSSyncRecord());
        record->fromRawData(raw);
        record->setSyncFolderPath(fieldValue(fields[3]));
        record->setLocalParent(fieldValue(fields[4]));
        record->setLocalFullPath(fieldValue(fields[5]));
        const std::string folder = fieldValue(fields[0]);
        const std::string serverPath = fieldValue(fields[1]);
        // The entry is the record it holds, inside the sync folder.
        if (folder.empty() || serverPath != FSSyncDB::convertToLinuxPath(record->getFullPath()) ||
            !CloudPath::isSoundRelativePath(record->getLocalFullPath()))
            return false;
        held[folder][keyOf(*record)] = record;
        return true;
    } catch (...) {
        return false;
    }
}

std::string HeldBackChanges::text(const std::map<std::string, Records>& held) {
    std::string out;
    for (const auto& folder : held) {
        for (const auto& entry : folder.second) {
            FSSyncRecord copy(*entry.second);
            const std::string serverPath = FSSyncDB::convertToLinuxPath(copy.getFullPath());
            out += fieldText(folder.first) + "\t" + fieldText(serverPath) + "\t" + base64(*copy.toRawData()) + "\t" +
                   fieldText(copy.getSyncFolderPath()) + "\t" + fieldText(copy.getLocalParent()) + "\t" +
                   fieldText(copy.getLocalFullPath()) + "\n";
        }
    }
    return out;
}

std::string HeldBackChanges::keyOf(const FSSyncRecord& record) {
    return FSSyncDB::convertToLinuxPath(record.getFullPath()) +
           (record.getIsDeleted() == 1 ? "\tremoval\t" : "\tversion\t") + record.getId().toString();
}

bool HeldBackChanges::replacedBy(const FSSyncRecord& held, const FSSyncRecord& newer) {
    if (FSSyncDB::convertToLinuxPath(newer.getFullPath()) != FSSyncDB::convertToLinuxPath(held.getFullPath()))
        return false;
    return held.getIsDeleted() != 1 || newer.getId() == held.getId();
}

std::vector<std::string> HeldBackChanges::folders() {
    load();
    std::vector<std::string> names;
    for (const auto& folder : m_held)
        names.push_back(folder.first);
    return names;
}

HeldBackChanges::Records HeldBackChanges::of(const std::string& folder) {
    load();
    Records copies;
    const auto found = m_held.find(folder);
    if (found != m_held.end())
        for (const auto& entry : found->second)
            copies[entry.first] = FSSyncRecordPtr(new FSSyncRecord(*entry.second));
    return copies;
}

bool HeldBackChanges::meets(const std::string& localFullPath) {
    load();
    // Which paths the server changed is not known until the changes are
    // found again.
    if (!m_damage.empty() || !m_askAgainDamage.empty())
        return true;
    if (localFullPath.empty())
        return false;
    // At it or above it: the path itself and each folder on its way (and
    // "/", above every absolute path).
    if (m_heldPaths.count(localFullPath) != 0 || (localFullPath[0] == '/' && m_heldPaths.count("/") != 0))
        return true;
    for (std::string::size_type slash = localFullPath.find('/'); slash != std::string::npos;
         slash = localFullPath.find('/', slash + 1))
        if (m_heldPaths.count(localFullPath.substr(0, slash)) != 0)
            return true;
    // Inside it: the paths that begin with "path/" sort together.
    const std::string inside = localFullPath == "/" ? localFullPath : localFullPath + "/";
    const auto below = m_heldPaths.lower_bound(inside);
    return below != m_heldPaths.end() && below->compare(0, inside.size(), inside) == 0;
}

void HeldBackChanges::indexPaths() {
    m_heldPaths.clear();
    for (const auto& folder : m_held)
        for (const auto& entry : folder.second)
            if (!entry.second->getLocalFullPath().empty())
                m_heldPaths.insert(entry.second->getLocalFullPath());
}

bool HeldBackChanges::replace(const std::string& folder, const Records& records) {
    load();
    if (!m_damage.empty()) {
        syncLog().error("The server changes held back are not written to " + m_file +
                        " before the damaged file is set aside");
        return false;
    }
    std::map<std::string, Records> held = m_held;
    held.erase(folder);
    for (const auto& entry : records)
        held[folder][entry.first] = FSSyncRecordPtr(new FSSyncRecord(*entry.second));
    const std::string content = text(held);
    if (content == text(m_held))
        return true;
    std::string error;
    const bool written = held.empty() ? ::unlink(m_file.c_str()) == 0 || errno == ENOENT
                                      : Nuvaro::Util::replaceFile(m_file, content, S_IRUSR | S_IWUSR, error);
    if (!written) {
        syncLog().error("The server changes held back cannot be written to " + m_file + ": " +
                        (error.empty() ? std::string(std::strerror(errno)) : error));
        return false;
    }
    m_held.swap(held);
    indexPaths();
    return true;
}

std::string HeldBackChanges::damage() {
    load();
    return m_damage;
}

std::string HeldBackChanges::freeAsideName(const std::string& file) {
    const std::string base =
        file + ".damaged-" + Poco::DateTimeFormatter::format(Poco::Timestamp(), "%Y%m%d-%H%M%S");
    std::string name = base;
    struct stat info;
    for (int n = 2; ::lstat(name.c_str(), &info) == 0 && n < 1000; ++n)
        name = base + "-" + std::to_string(n);
    return name;
}

bool HeldBackChanges::setDamagedFileAside(std::string& aside, std::string& error) {
    load();
    aside.clear();
    if (m_damage.empty())
        return true;
    m_damage.clear();
    // What read takes the file's place (killed before that, only what the
    // whole change sets bring again is found again).
    return setAsideAndReplace(m_file, freeAsideName(m_file), m_held.empty() ? std::string() : text(m_held), aside,
                              error);
}

// ---- Asking the server again ----

std::string HeldBackChanges::askAgainNoteText() const {
    std::string content;
    for (const std::string& folder : m_askingAgain)
        content += fieldText(folder) + "\n";
    return content;
}

bool HeldBackChanges::writeAskAgainNote(std::string& error) const {
    if (m_askingAgain.empty()) {
        if (::unlink(m_askAgainFile.c_str()) == 0 || errno == ENOENT)
            return true;
        error = std::strerror(errno);
        return false;
    }
    return Nuvaro::Util::replaceFile(m_askAgainFile, askAgainNoteText(), S_IRUSR | S_IWUSR, error);
}

bool HeldBackChanges::replaceDamagedNote(std::string& aside, std::string& error) const {
    const std::string note = m_askAgainFile;
    struct stat info;
    if (::lstat(note.c_str(), &info) != 0) {
        if (errno != ENOENT) {
            error = std::strerror(errno);
            return false;
        }
        return writeAskAgainNote(error);
    }
    const std::string name = freeAsideName(note);
    const std::string content = askAgainNoteText();
    if (!content.empty()) {
        // The new note is written under the name the damaged one goes to,
        // and the two names are exchanged in one step: a kill at any moment
        // leaves a note in its place, damaged or not.
        if (!Nuvaro::Util::writeNewFile(name, content, S_IRUSR | S_IWUSR, error))
            return false;
        if (::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, note.c_str(), RENAME_EXCHANGE) == 0) {
            aside = name;
            return true;
        }
        // A file system that cannot exchange two names.
        ::unlink(name.c_str());
    }
    if (setAsideAndReplace(note, name, content, aside, error))
        return true;
    if (aside.empty())
        error = "cannot set it aside: " + error;
    return false;
}

bool HeldBackChanges::askAgain(const std::vector<std::string>& folders, std::string& aside, std::string& error) {
    load();
    aside.clear();
    const std::set<std::string> before = m_askingAgain;
    m_askingAgain.insert(folders.begin(), folders.end());
    const bool written = m_askAgainDamage.empty() ? writeAskAgainNote(error) : replaceDamagedNote(aside, error);
    if (!written) {
        m_askingAgain = before;
        return false;
    }
    m_askAgainDamage.clear();
    return true;
}

std::vector<std::string> HeldBackChanges::foldersAskingAgain() {
    load();
    return std::vector<std::string>(m_askingAgain.begin(), m_askingAgain.end());
}

bool HeldBackChanges::asksAgain(const std::string& folder) {
    load();
    return m_askingAgain.count(folder) != 0;
}

void HeldBackChanges::askedAgain(const std::string& folder) {
    load();
    if (m_askingAgain.erase(folder) == 0 || !m_askAgainDamage.empty())
        return;
    std::string error;
    if (!writeAskAgainNote(error))
        syncLog().error("The sync folders that ask the server again cannot be written to " + m_askAgainFile + ": " +
                        error + "; " + folder + " asks again after the next start");
}

std::string HeldBackChanges::askAgainDamage() {
    load();
    return m_askAgainDamage;
}

} // namespace Sync
} // namespace Nuvaro
