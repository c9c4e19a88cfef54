/*
 * Keeps the note of conflict copies in memory only while it is needed: verdict and remember load
 * the whole file first (readNote, parseLine), answer from the map m_copies, then settle, which
 * writes the map back when it changed and forgets it. A Scope sets m_inScope so that settle does
 * nothing until the scope ends, so a whole apply step costs one read and one write. write looks at
 * each noted copy again with lstat and drops those no longer as placed, so the note shrinks as
 * copies are removed or edited. m_damage holds why the loaded note cannot be used, and a
 * successful write clears it.
 */
#include "ConflictCopies.h"

#include "CloudPath.h"
#include "NuvaroUtil.h"
#include "WorkerHelpers.h"

#include <Poco/NumberParser.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Nuvaro {
namespace Sync {

namespace {

// A note of that size names far more copies than a sync folder holds: it
// is damage, and is not read into memory.
const Poco::Int64 kMaxNoteBytes = 64 << 20;

Poco::Int64 nanosOf(const struct timespec& time) {
    // Whole nanoseconds since the epoch: tv_sec 2 and tv_nsec 5 give 2000000005; the 64-bit
    // product holds times until the year 2262.
    return static_cast<Poco::Int64>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// The whole content of the file at `path`, never read through a link (a
// FIFO in its place does not block): "" in `why` when it was read or there
// is none (`text` empty then), else why it cannot be used.
void readNote(const std::string& path, std::string& text, std::string& why) {
    text.clear();
    why.clear();
    // With O_NOFOLLOW a link makes open fail, and that error becomes the reason; O_NONBLOCK keeps
    // a FIFO from waiting for a writer, and the fstat check below refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing note is no damage: it names nothing and leaves why empty.
        if (errno != ENOENT)
            why = std::string("it cannot be opened: ") + std::strerror(errno);
        return;
    }
    struct stat info;
    // The checks use the opened descriptor, so the file judged is the one read.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        why = "it is not a regular file";
    else if (info.st_size > kMaxNoteBytes)
        why = "it is too large";
    // The loop stops at the first reason set; when a check above already set one, it never runs.
    std::vector<char> block(65536);
    while (why.empty()) {
        const ssize_t got = ::read(fd, block.data(), block.size());
        // A read cut short by a signal is tried again.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            why = std::string("it cannot be read: ") + std::strerror(errno);
        else if (got == 0)
            break;
        else if (static_cast<Poco::Int64>(text.size()) + got > kMaxNoteBytes)
            why = "it is too large";
        else
            text.append(block.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
}

} // namespace

ConflictCopies::Placed ConflictCopies::Placed::of(const struct stat& info) {
    Placed placed;
    placed.size = static_cast<Poco::Int64>(info.st_size);
    placed.modifiedNanos = nanosOf(info.st_mtim);
    placed.changedNanos = nanosOf(info.st_ctim);
    placed.device = static_cast<Poco::UInt64>(info.st_dev);
    placed.inode = static_cast<Poco::UInt64>(info.st_ino);
    return placed;
}

bool ConflictCopies::Placed::operator==(const Placed& other) const {
    return size == other.size && modifiedNanos == other.modifiedNanos && changedNanos == other.changedNanos &&
           device == other.device && inode == other.inode;
}

ConflictCopies::ConflictCopies(std::string file, std::string syncPath)
    : m_file(std::move(file)), m_syncPath(std::move(syncPath)) {}

ConflictCopies::Verdict ConflictCopies::verdict(const std::string& relative, const struct stat& info) {
    load();
    // Damage wins over what was read: even a name found in m_copies gives NoteUnusable, so no copy
    // is removed while the note is in doubt.
    Verdict found = Verdict::NoteUnusable;
    if (m_damage.empty()) {
        const auto noted = m_copies.find(relative);
        if (noted == m_copies.end())
            found = Verdict::NotNoted;
        else
            found = S_ISREG(info.st_mode) && noted->second == Placed::of(info) ? Verdict::AsPlaced : Verdict::Changed;
    }
    // Outside a scope this forgets the note, so the next call reads the file again.
    settle();
    return found;
}

void ConflictCopies::remember(const std::string& relative, const struct stat& info) {
    load();
    // A copy at a path already noted replaces that entry; m_dirty makes settle write.
    m_copies[relative] = Placed::of(info);
    m_dirty = true;
    settle();
}

ConflictCopies::Scope::Scope(ConflictCopies& copies) : m_copies(copies) {
    m_copies.m_inScope = true;
}

ConflictCopies::Scope::~Scope() {
    // Cleared before settle, or settle would return at once and the step's notes would never be
    // written.
    m_copies.m_inScope = false;
    try {
        m_copies.settle();
    } catch (...) {
        // The step's copies stay unnoted: they are never removed.
    }
}

void ConflictCopies::load() {
    if (m_loaded)
        return;
    // Marked loaded before reading, so inside a scope a damaged note is read once, not on every
    // call.
    m_loaded = true;
    m_dirty = false;
    m_copies.clear();
    std::string text;
    readNote(m_file, text, m_damage);
    // A note that could not be read is parsed as empty, so m_copies stays empty.
    if (!m_damage.empty())
        text.clear();
    Poco::Int64 badLines = 0;
    std::string::size_type from = 0;
    while (from < text.size()) {
        // Each line is one copy; a bad line is counted while the good ones still enter m_copies,
        // so a later write keeps them. "a\nb" gives "a" and one bad line for "b", which lacks its
        // break.
        const std::string::size_type end = text.find('\n', from);
        // A last line without its line break: the file was cut short.
        if (end == std::string::npos || !parseLine(text.substr(from, end - from), m_copies))
            ++badLines;
        from = end == std::string::npos ? text.size() : end + 1;
    }
    // Any bad line makes the note unusable for verdict: 2 bad lines give "2 lines of it do not
    // read".
    if (badLines > 0)
        m_damage = std::to_string(badLines) + (badLines == 1 ? " line of it does" : " lines of it do") + " not read";
    if (!m_damage.empty())
        syncLog().warning("FS The note of conflict copies " + m_file + " cannot be used (" + m_damage +
                          "): no older conflict copy is removed until it is written again");
}

void ConflictCopies::settle() {
    // Inside a scope the loaded note and its new entries are kept for the next call.
    if (m_inScope)
        return;
    if (m_dirty)
        write();
    // Forgotten also after a failed write: the copies noted since the load are then named nowhere,
    // so they are never removed.
    m_loaded = false;
    m_dirty = false;
    m_copies.clear();
    m_damage.clear();
}

bool ConflictCopies::write() {
    m_dirty = false;
    std::string text;
    for (auto copy = m_copies.begin(); copy != m_copies.end();) {
        struct stat info;
        // Each noted copy is looked at again without following links; one that is gone, is no
        // longer a regular file or differs in any field is dropped.
        if (::lstat((m_syncPath + "/" + copy->first).c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
            !(Placed::of(info) == copy->second)) {
            copy = m_copies.erase(copy);
            continue;
        }
        const Placed& placed = copy->second;
        // Fields in the order parseLine reads them back; the path goes through fieldText, and
        // fieldValue reads it.
        text += decimal(placed.size) + "\t" + decimal(placed.modifiedNanos) + "\t" + decimal(placed.changedNanos) +
                "\t" + std::to_string(placed.device) + "\t" + std::to_string(placed.inode) + "\t" +
                fieldText(copy->first) + "\n";
        ++copy;
    }
    std::string error;
    // With nothing left to name, the note is removed, and a note already missing counts as
    // removed; otherwise the whole file is replaced, readable and writable by its owner only.
    if (text.empty() ? ::unlink(m_file.c_str()) == 0 || errno == ENOENT
                     : Nuvaro::Util::replaceFile(m_file, text, S_IRUSR | S_IWUSR, error)) {
        // A written note is usable again, whatever damage the load found.
        m_damage.clear();
        return true;
    }
    // The unlink branch gives no text, so its reason comes from errno.
    if (error.empty())
        error = "Cannot remove " + m_file + ": " + std::strerror(errno);
    syncLog().error("FS The note of conflict copies cannot be written, the copies of this step stay: " + error);
    return false;
}

bool ConflictCopies::parseLine(const std::string& line, std::map<std::string, Placed>& copies) {
    const std::vector<std::string> fields = lineFields(line);
    Placed placed;
    // Exactly six TAB fields; the first three must read as signed and the next two as unsigned
    // 64-bit numbers.
    if (fields.size() != 6 || !Poco::NumberParser::tryParse64(fields[0], placed.size) ||
        !Poco::NumberParser::tryParse64(fields[1], placed.modifiedNanos) ||
        !Poco::NumberParser::tryParse64(fields[2], placed.changedNanos) ||
        !Poco::NumberParser::tryParseUnsigned64(fields[3], placed.device) ||
        !Poco::NumberParser::tryParseUnsigned64(fields[4], placed.inode))
        return false;
    try {
        // fieldValue may throw on a bad field; like a path isSoundRelativePath refuses, that makes
        // the line unreadable instead of leaving load.
        const std::string relative = fieldValue(fields[5]);
        if (!CloudPath::isSoundRelativePath(relative))
            return false;
        // A path named twice keeps its last line.
        copies[relative] = placed;
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace Sync
} // namespace Nuvaro
