/*
 * Implements AttributeManager's static file rules: the executable-bit attribute text, setting and
 * comparing modification times, deciding whether a local file still matches its sync record, and
 * converting UTC time values, epoch seconds and sortable text into one another. The switches are
 * read from settings[0] through settingValue, which only looks keys up. sameFileAsRecord narrows
 * from size to whole-second time to sameFileCRC. compareWithRecordedContent and checksumOfVersion
 * instead tie a checksum read to one LocalFileVersion, examined before and after the read.
 */
#include "AttributeManager.h"

#include "DiskTimes.h"

#include "NuvaroUtil.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/LocalDateTime.h>
#include <Poco/Logger.h>
#include <Poco/NumberFormatter.h>
#include <Poco/NumberParser.h>
#include <Poco/StringTokenizer.h>

#include <algorithm>
#include <cstdlib>

namespace Nuvaro {
namespace Sync {

namespace {

// Dividing a UTC time value by this gives whole seconds.
const Poco::Int64 kUnitsPerSecond = 10000000;  // 100-nanosecond units

// Reads a switch of settings[0]; a missing key reads as "". The map is only
// looked into (find), never changed: transfer threads read the same map at
// the same time, and an insert would change it under them.
std::string settingValue(const RecordList& settings, const std::string& key) {
    // An empty list or a null first record makes every switch read as "", so both checks count as
    // off.
    if (settings.empty() || !settings[0])
        return std::string();
    auto found = settings[0]->find(key);
    return found != settings[0]->end() ? found->second : std::string();
}

} // namespace

std::string AttributeManager::getAttributes(Poco::File& file) {
    return file.canExecute() ? "x," : "";
}

void AttributeManager::setAttributes(const std::string& attribs, Poco::File& file) {
    if (!executable(attribs))
        return;
    try {
        file.setExecutable(true);
    } catch (...) {
        // A file we cannot change keeps its mode; the next pass tries again.
    }
}

bool AttributeManager::executable(const std::string& attribs) {
    // Whole entries are compared, so "a,x," matches while "xy," does not.
    Poco::StringTokenizer entries(attribs, ",");
    return std::find(entries.begin(), entries.end(), "x") != entries.end();
}

bool AttributeManager::setLastModified(Poco::Timestamp when, const std::string& path) {
    try {
        Poco::File file(path);
        file.setLastModified(when);
        Poco::Timestamp readBack = file.getLastModified();
        Poco::Logger::get("AttributeManager")
            .trace("After Set: " + Poco::NumberFormatter::format(readBack.utcTime()) +
                   " | Requested: " + Poco::NumberFormatter::format(when.utcTime()));
        return true;
    } catch (...) {
        // Missing file or no permission: the time stays as it was.
        return false;
    }
}

bool AttributeManager::sameModifiedTimestamp(Poco::Int64 a, Poco::Int64 b, bool check) {
    if (!check)
        return true;
    // Integer division truncates toward zero, like Timespan::totalSeconds().
    Poco::Int64 seconds = std::llabs((a - b) / kUnitsPerSecond);
    // For example, a difference of 599,999,999 units divides to 59 and passes, while 600,000,000
    // divides to 60 and fails.
    if (seconds > 59) {
        Poco::Logger::get("AttributeManager")
            .trace("Timestamp : DIFF exceeds 60 secs " + Poco::NumberFormatter::format(seconds));
        return false;
    }
    return true;
}

bool AttributeManager::advancedSizeChecks(RecordList& settings) {
    return settingValue(settings, "checkmodtime") == "1" || settingValue(settings, "checkcrc") == "1";
}

bool AttributeManager::sameFileCRC(RecordList& settings, const std::string& storedCRC,
                                   const std::string& storedModText, const std::string& localPath,
                                   Poco::Int64 size, Poco::Int64 modTime) {
    Poco::Logger& log = Poco::Logger::get("FolderCacheActivity");
    const std::string checkCRC = settingValue(settings, "checkcrc");

    // An equal stored text settles "unchanged" without reading the file. A mismatch returns false
    // only when checkcrc is "0"; otherwise it falls through to the checksum rule.
    if (settingValue(settings, "checkmodtime") == "1") {
        if (storedModText.empty())
            return true;
        const std::string current = getUTCTimeStrFromUTCTimestamp(modTime);
        if (current == storedModText)
            return true;
        log.trace("MOD Check FAIL: " + current + " expected: " + storedModText + " for " + localPath);
        if (checkCRC == "0")
            return false;
    }

    // With no checksum switch or no stored checksum there is nothing to compare, so the file
    // counts as unchanged.
    if (checkCRC != "1" || storedCRC.empty())
        return true;

    std::string crc;
    // A read that fails counts as unchanged, like a matching checksum; only a computed, different
    // checksum means a change.
    if (!Nuvaro::Util::getFileCRC(localPath, crc, 0, size, nullptr) || crc == storedCRC)
        return true;
    log.trace("File CRC Check Changed... for " + localPath);
    return false;
}

bool AttributeManager::sameFileAsRecord(RecordList& settings, const FSSyncRecord& record, const std::string& path,
                                        Poco::Int64 size, Poco::Int64 modTime) {
    if (record.getSize() != size)
        return false;
    // The cheap division test is tried first. DiskTimes is consulted only when the seconds differ,
    // for disks that keep coarser times.
    if (record.getModified() / kUnitsPerSecond != modTime / kUnitsPerSecond &&
        !DiskTimes::sameSecond(modTime, record.getModified(), path))
        return false;
    return sameFileCRC(settings, record.getFileCRC(), record.getFileModTime(), path, size, modTime);
}

bool AttributeManager::checksumOfVersion(const std::string& path, const Nuvaro::LocalFileVersion& version,
                                         Poco::Int64 length, std::string& crc) {
    std::string read;
    // The version is checked both before and after the read. A write during the read changes the
    // version, so the second check fails and crc stays untouched.
    if (!Nuvaro::LocalFileVersion::of(path).sameAs(version) ||
        !Nuvaro::Util::getFileCRC(path, read, 0, static_cast<long>(length), nullptr) ||
        !Nuvaro::LocalFileVersion::of(path).sameAs(version))
        return false;
    crc = read;
    return true;
}

AttributeManager::RecordedContent AttributeManager::compareWithRecordedContent(const std::string& storedCRC,
                                                                              const std::string& path,
                                                                              Poco::Int64 size, Poco::Int64 modTime,
                                                                              Nuvaro::LocalFileVersion& version) {
    if (storedCRC.empty())
        return RecordedContent::Unread;
    const Nuvaro::LocalFileVersion now = Nuvaro::LocalFileVersion::of(path);
    // A file that cannot be examined (missing, no permission) gives Unread rather than Other.
    if (!now.known)
        return RecordedContent::Unread;
    // Any size or time difference from what the caller examined means the file changed after the
    // caller looked at it.
    if (now.size != size || now.modified().utcTime() != modTime)
        return RecordedContent::Other;
    std::string crc;
    // checksumOfVersion failed: a fresh look tells a read failure apart from a change during the
    // read.
    if (!checksumOfVersion(path, now, size, crc))
        // Still that version: it could not be read. Another one: it changed.
        return Nuvaro::LocalFileVersion::of(path).sameAs(now) ? RecordedContent::Unread : RecordedContent::Other;
    if (crc != storedCRC) {
        Poco::Logger::get("FolderCacheActivity").trace("File CRC Check Changed... for " + path);
        return RecordedContent::Other;
    }
    // `version` is written only on Same; on every other outcome the caller's value is left as it
    // was.
    version = now;
    return RecordedContent::Same;
}

bool AttributeManager::settledTime(const Poco::Timestamp& fileTime, const Poco::Timestamp& readEnd) {
    // Poco::Timestamp::resolution() is one second in microseconds, so the gap must be at least two
    // seconds. For example, a file time of 10:00:00.0 with a read ending at 10:00:01.5 is not
    // settled.
    return readEnd - fileTime >= 2 * Poco::Timestamp::resolution();
}

Poco::Timestamp AttributeManager::getUTCTimestamp(Poco::Int64 utc) {
    return Poco::Timestamp::fromUtcTime(utc);
}

std::string AttributeManager::getLocalTimeStrFromUTCTimestamp(Poco::Int64 utc) {
    // LocalDateTime applies the zone offset (and daylight saving) in force at
    // that time, not the one of today.
    Poco::LocalDateTime local{Poco::DateTime(getUTCTimestamp(utc))};
    return Poco::DateTimeFormatter::format(local, Poco::DateTimeFormat::SORTABLE_FORMAT);
}

std::string AttributeManager::getUTCTimeStrFromUTCTimestamp(Poco::Int64 utc) {
    return Poco::DateTimeFormatter::format(getUTCTimestamp(utc), Poco::DateTimeFormat::SORTABLE_FORMAT);
}

Poco::Timestamp AttributeManager::getUTCTimeStampFromEpochStr(const std::string& text) {
    Poco::Int64 seconds = 0;
    // The ',' separator lets "1,500,000,000" parse, while text such as "abc" falls back to 0, the
    // epoch itself.
    if (!Poco::NumberParser::tryParse64(text, seconds, ','))
        seconds = 0;
    return Poco::Timestamp::fromEpochTime(static_cast<std::time_t>(seconds));
}

} // namespace Sync
} // namespace Nuvaro
