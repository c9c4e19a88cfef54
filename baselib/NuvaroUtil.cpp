// Text, name and identity helpers of Nuvaro::Util (see NuvaroUtil.h).

#include "NuvaroUtil.h"

#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/DigestEngine.h>
#include <Poco/LocalDateTime.h>
#include <Poco/SHA1Engine.h>
#include <Poco/Timestamp.h>
#include <Poco/UUIDGenerator.h>

#include <utf8proc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace Nuvaro {
namespace Util {

namespace {

// Both "/" and "\" count as separators, so paths written either way split the same.
bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The five XML special characters become entities. Every other byte, including bytes of multi-byte
// UTF-8, is copied unchanged.
std::string escapeXml(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

// Only exactly 1 takes the singular: countOf(1, "day") is "1 day", while 0 and 5 give "0 days" and
// "5 days".
std::string countOf(Poco::Int64 n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

// Fixed namespace of the identities made by createUUIDFromString.
const Poco::UUID kNameSpace("3f0c7a52-9e41-4d8b-b6a7-5c2e19d04f63");

} // namespace

std::string trim(const std::string& text) {
    const char* blanks = " \t\r\n\v\f";
    std::size_t first = text.find_first_not_of(blanks);
    // A text of blanks only, or an empty one, has no first non-blank and gives "". Otherwise, for
    // "  ab \n", first is 2 and last is 3, giving "ab".
    if (first == std::string::npos) return std::string();
    std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

void splitFolder(const std::string& path, std::string& name, std::string& folder) {
    std::size_t end = path.size();
    while (end > 1 && isSeparator(path[end - 1])) --end;  // ignore trailing separators
    if (end == 1 && isSeparator(path[0])) end = 0;        // the root has no name
    if (end == 0) {
        name.clear();
        folder = path;
        return;
    }
    // cut walks back to just after the last separator before end. For "/a/b/", end is 4 and cut is
    // 3, so the name is "b".
    std::size_t cut = end;
    while (cut > 0 && !isSeparator(path[cut - 1])) --cut;
    name = path.substr(cut, end - cut);
    if (cut == 0) {
        folder.clear();
        return;
    }
    // Continuing "/a/b/": folderEnd starts at 2, path[1] is 'a', so the folder is "/a". For
    // "//c.txt" folderEnd reaches 0 and the folder is "/".
    std::size_t folderEnd = cut - 1;  // drop the separator before the name ...
    while (folderEnd > 0 && isSeparator(path[folderEnd - 1])) --folderEnd;  // ... and any doubled ones
    folder = folderEnd == 0 ? path.substr(0, 1) : path.substr(0, folderEnd);
}

void addEndingSeparator(const std::string& path, std::string& out) {
    out = path;
    // An empty path stays empty here.
    if (!out.empty() && !isSeparator(out.back())) out += "/";
}

std::string readableFileSize(Poco::Int64 bytes, int precision) {
    if (bytes < 0) bytes = 0;
    // Below 1024 the exact count is kept, with no decimals.
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    const char* units[] = {"KB", "MB", "GB", "TB"};
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    // The loop stops at TB (unit 3), so larger sizes stay in TB, for example 2^50 bytes gives
    // "1024.00 TB". 1536 bytes stops at once with value 1.5, which is "1.50 KB".
    while (value >= 1024.0 && unit < 3) {
        value /= 1024.0;
        ++unit;
    }
    char text[64];
    // A negative precision is printed with no decimals.
    std::snprintf(text, sizeof(text), "%.*f %s", precision < 0 ? 0 : precision, value, units[unit]);
    return text;
}

std::string readableTimeSpan(const Poco::Timespan& span) {
    // Spans shorter than one second also land here: 500 ms gives "0 seconds".
    if (span.totalSeconds() <= 0) return "0 seconds";
    // Only the largest unit is kept, remainders dropped: 90000 s is "1 day", 3700 s is "1 hour".
    if (span.days() > 0) return countOf(span.days(), "day");
    if (span.totalHours() > 0) return countOf(span.totalHours(), "hour");
    if (span.totalMinutes() > 0) return countOf(span.totalMinutes(), "minute");
    return countOf(span.totalSeconds(), "second");
}

std::string localTimeStrFromUTCTime(const Poco::DateTime& utc) {
    // The conversion to local time uses the process's current time zone.
    return Poco::DateTimeFormatter::format(Poco::LocalDateTime(utc), Poco::DateTimeFormat::SORTABLE_FORMAT);
}

std::string localTimeStrFromUTCTime(Poco::Int64 utcTimeValue) {
    return localTimeStrFromUTCTime(Poco::DateTime(Poco::Timestamp::fromUtcTime(utcTimeValue)));
}

Poco::UUID createUUIDFromString(const std::string& text) {
    // With the namespace fixed, the same text gives the same UUID in every run.
    return Poco::UUIDGenerator::defaultGenerator().createFromName(kNameSpace, text);
}

bool isAllowedFile(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    // Bytes of 0x80 and above pass this loop; whether they form valid UTF-8 is checked afterwards.
    // A backslash is allowed.
    for (char ch : name) {
        if (ch == '/' || isControlCharacter(ch)) return false;
    }
    return isValidUtf8(name);
}

namespace {

// Calls `valid(bytes, length)` for each well-formed UTF-8 sequence of the
// text and `invalid(byte)` for each byte that starts none; stops when a call
// returns false.
template <typename Valid, typename Invalid>
void forEachSequence(const std::string& text, Valid valid, Invalid invalid) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
    while (left > 0) {
        utf8proc_int32_t codepoint = 0;
        // utf8proc_iterate returns the length of the sequence starting at bytes, or a negative
        // error code when none starts there.
        utf8proc_ssize_t used = utf8proc_iterate(bytes, left, &codepoint);
        bool goOn;
        if (used > 0) {
            goOn = valid(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(used));
        } else {
            goOn = invalid(static_cast<unsigned char>(*bytes));
            // After a bad byte only that one byte is skipped, and the next byte is tried as a new
            // start.
            used = 1;
        }
        if (!goOn) return;
        bytes += used;
        left -= used;
    }
}

} // namespace

bool isValidUtf8(const std::string& text) {
    bool valid = true;
    forEachSequence(
        text, [](const char*, std::size_t) { return true; }, [&valid](unsigned char) { return valid = false; });
    return valid;
}

namespace {

// `text` mapped by utf8proc with `options`; false when it is not valid UTF-8.
bool mapUtf8(const std::string& text, int options, std::string& out) {
    utf8proc_uint8_t* result = nullptr;
    utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                     &result, static_cast<utf8proc_option_t>(options));
    if (length < 0) return false;
    // utf8proc_map allocated result; it is copied into out and then released with free.
    out.assign(reinterpret_cast<const char*>(result), static_cast<std::size_t>(length));
    std::free(result);
    return true;
}

bool isAscii(const std::string& text) {
    // An empty text counts as ASCII.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

} // namespace

bool toNFC(const std::string& text, std::string& out) {
    // ASCII needs no normalisation, so the utf8proc call and its allocation are skipped.
    if (isAscii(text)) {
        out = text;
        return true;
    }
    return mapUtf8(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE, out);
}

bool toCaseFoldedNFC(const std::string& text, std::string& out) {
    if (isAscii(text)) {
        out = text;
        // For ASCII, case folding is only A–Z to a–z.
        for (char& c : out)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return true;
    }
    return mapUtf8(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD, out);
}

std::string displayableUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    forEachSequence(
        text,
        [&out](const char* bytes, std::size_t length) {
            out.append(bytes, length);
            return true;
        },
        [&out](unsigned char) {
            // Each bad byte becomes its own three-byte U+FFFD, so the result can outgrow the
            // reserved size.
            out.append("\xEF\xBF\xBD");  // U+FFFD
            return true;
        });
    return out;
}

std::string escapedUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // Writes four characters per byte: 0x09 gives "\x09", 0xFF gives "\xff".
    auto escape = [&out](unsigned char byte) {
        static const char digits[] = "0123456789abcdef";
        out += "\\x";
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
    };
    forEachSequence(
        text,
        [&](const char* bytes, std::size_t length) {
            // Only one-byte sequences are checked, so two-byte characters such as U+0085 pass
            // unescaped. A backslash is doubled so that it cannot be read as the start of an
            // escape.
            if (length == 1 && isControlCharacter(bytes[0]))
                escape(static_cast<unsigned char>(bytes[0]));
            else if (length == 1 && bytes[0] == '\\')
                out += "\\\\";
            else
                out.append(bytes, length);
            return true;
        },
        [&](unsigned char byte) {
            escape(byte);
            return true;
        });
    return out;
}

std::string getSHA1Hash(const std::string& text) {
    Poco::SHA1Engine engine;
    engine.update(text);
    // digestToHex gives lower-case hex, two digits per byte of the 20-byte digest.
    return Poco::DigestEngine::digestToHex(engine.digest());
}

namespace HTTP {

// Only the command and message are escaped; the result is always the fixed "1" or "0".
std::string getXMLResult(const std::string& command, bool result, const std::string& message) {
    return "<commands><command><type>" + escapeXml(command) + "</type><result>" + (result ? "1" : "0") +
           "</result><message>" + escapeXml(message) + "</message></command></commands>";
}

} // namespace HTTP

} // namespace Util
} // namespace Nuvaro
