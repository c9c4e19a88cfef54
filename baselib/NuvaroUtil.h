#pragma once

// Small stateless helpers of our base layer. Every function may run on any
// thread at the same time as the others (launchDefaultBrowser and
// setWorkingDirectoryToExePath change process state; see there; a
// DiskFlushes, the one class, belongs to the one thread of its round).
// Sources: NuvaroUtil.cpp (texts, names, identities), NuvaroUtilFiles.cpp
// (file checksum, atomic file replacement, folder syncs), NuvaroUtilSystem.cpp
// (home folder, working folder, browser).

#include <Poco/DateTime.h>
#include <Poco/Timespan.h>
#include <Poco/Timestamp.h>
#include <Poco/Types.h>
#include <Poco/UUID.h>

#include <string>
#include <sys/types.h>
#include <vector>

namespace Nuvaro {
namespace Util {

// --- Texts and paths ---------------------------------------------------------

// The text without leading and trailing white space (blank, tab, CR, LF, VT, FF).
std::string trim(const std::string& text);

// Splits a path at its last separator ("/" or "\") into the last name and the
// folder that holds it. Both outputs are replaced. Trailing separators are
// ignored (except for the root itself). The folder has no trailing separator,
// except the root "/" itself; a path without a separator has the folder "".
//     "/a/b/c.txt" -> name "c.txt", folder "/a/b"
//     "/a/b/"      -> name "b",     folder "/a"
//     "/c.txt"     -> name "c.txt", folder "/"
//     "c.txt"      -> name "c.txt", folder ""
//     "a\b"        -> name "b",     folder "a"
//     "/" and ""   -> name "",      folder as the path
void splitFolder(const std::string& path, std::string& name, std::string& folder);

// `out` becomes `path` with exactly one "/" added when it does not already end
// in "/" (or "\"). An empty path stays empty, so that a missing folder never
// turns into the root folder.
void addEndingSeparator(const std::string& path, std::string& out);

// A byte count for people: below 1024 "N bytes" (and "1 byte"), otherwise the
// value in KB, MB, GB or TB (powers of 1024) with `precision` decimals, for
// example readableFileSize(1536, 2) is "1.50 KB". Negative counts read as 0.
std::string readableFileSize(Poco::Int64 bytes, int precision = 2);

// An elapsed time for people, in its largest whole unit: "5 days", "1 hour",
// "12 minutes", "30 seconds" (negative spans read as "0 seconds").
std::string readableTimeSpan(const Poco::Timespan& span);

// A UTC date and time (or UTC time value: 100 ns units since 1582-10-15)
// as local time in the sortable form "YYYY-MM-DD HH:MM:SS".
std::string localTimeStrFromUTCTime(const Poco::DateTime& utc);
std::string localTimeStrFromUTCTime(Poco::Int64 utcTimeValue);

// A name-based UUID (version 3) of the text in a namespace of our own: the
// same text always gives the same identity, different texts different ones.
Poco::UUID createUUIDFromString(const std::string& text);

// True for a control character: a byte below 0x20, or 0x7F.
inline bool isControlCharacter(char c) {
    const unsigned char byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
}

// False for names no synchronised item may have: empty, "." and "..", names
// holding "/" or a control character (isControlCharacter), and names that
// are not valid UTF-8.
bool isAllowedFile(const std::string& name);

// True when the text is well-formed UTF-8 (no overlong forms, no surrogates).
bool isValidUtf8(const std::string& text);

// Sets `out` to the Unicode NFC form of `text`; false (out unchanged) when
// `text` is not valid UTF-8. ASCII is its own NFC form and is copied as it is.
bool toNFC(const std::string& text, std::string& out);
// Sets `out` to the NFC form of `text` with its letter case folded away
// (Unicode case folding: "Report.txt", "REPORT.TXT" and "report.txt" give
// one text, as do "Caf\u00E9" and "CAF\u00C9"): names a disk that ignores
// letter case takes for one. False (out unchanged) when `text` is not valid
// UTF-8.
bool toCaseFoldedNFC(const std::string& text, std::string& out);

// `text` with every byte that is not part of a valid UTF-8 sequence replaced
// by U+FFFD, so that a name that is not UTF-8 can be shown in a log line or
// an activity entry.
std::string displayableUtf8(const std::string& text);

// `text` as it may be quoted in a log line or on the console when it was
// read from a file that may be damaged: every control character (below
// 0x20, or 0x7F) and every byte that is not part of a valid UTF-8 sequence
// written as "\x" and two lower-case hexadecimal digits, and a backslash as
// "\\"; valid UTF-8 otherwise as it is.
//     "a\tb\xFF\\" -> "a\\x09b\\xff\\\\"
std::string escapedUtf8(const std::string& text);

// SHA-1 of the text's bytes as 40 lower-case hexadecimal digits.
std::string getSHA1Hash(const std::string& text);

namespace HTTP {
// The XML reply of a local command:
// "<commands><command><type>COMMAND</type><result>1|0</result>
//  <message>MESSAGE</message></command></commands>" (one line), with the
// command name and the message XML-escaped.
std::string getXMLResult(const std::string& command, bool result, const std::string& message);
} // namespace HTTP

// --- Files -------------------------------------------------------------------

// A checksum of `length` bytes of the file from byte `start`, as text in `crc`;
// true on success. Texts are only compared for equality: the same bytes always
// give the same text. The text is the CRC-32 and the Adler-32 of the bytes,
// each as 8 lower-case hex digits ("%08x%08x"), both fast enough to keep up
// with the disk.
// Range: start -1 means 0, length -1 means up to the end of the file; a range
// that runs past the end covers the bytes up to the end; any other negative
// value is refused. `cancel`, when not null, is read before every block of
// 256 KiB; once it is true the function stops. Returns false, and leaves `crc`
// unchanged, for a missing or unreadable file, a folder, a read error, a
// refused range and a cancel.
bool getFileCRC(const std::string& path, std::string& crc, long start, long length,
                volatile bool* cancel = nullptr);

// Writes `content` to `path` through a temporary file in the same folder
// (".NAME.UUID.tmp"), flushed to disk and then renamed over `path`, so that
// `path` always holds either its old content or the whole new one. The
// folder is then synced (syncFolder), so that the rename lasts through a
// power cut too: once this returns true, a record may name the new content.
// The target's permissions are kept; a new file is readable by its owner
// only. Returns false with a reason in `error` when the folder does not
// exist or the file system fails; the temporary file is then removed and
// `path` is as it was, except after a failed sync of the folder, which
// comes after the rename (`path` holds the new content, which a power cut
// may still turn back into the old).
bool replaceFile(const std::string& path, const std::string& content, std::string& error);
// The same, but the new content gets exactly `mode` (not narrowed by the
// umask), whatever the permissions of the file it replaces.
bool replaceFile(const std::string& path, const std::string& content, mode_t mode, std::string& error);

// Closes a file descriptor (-1: none) on every way out of a scope.
struct FileCloser {
    int fd;
    FileCloser(const FileCloser&) = delete;
    FileCloser& operator=(const FileCloser&) = delete;
    ~FileCloser();
};

// Writes `content` into the new file `path`: created exclusively (nothing
// already there, a link included, is written through), given exactly
// `mode` (where its disk keeps modes, setFileMode) and flushed to disk. False
// with a reason in `error`, nothing left behind.
bool writeNewFile(const std::string& path, const std::string& content, mode_t mode, std::string& error);
// The same for the file `name` in the folder open as `folderFd`, so that no
// link on the way to that folder is followed at that moment; `label` names
// the file in `error` ("Cannot create <label>: ...").
bool writeNewFileIn(int folderFd, const std::string& name, const std::string& label, const std::string& content,
                    mode_t mode, std::string& error);

// Copies the regular file `source` over `path` the same way: the bytes go
// into the temporary file beside `path`, which is given the modification
// time `modified` (when not null), flushed to disk with it and renamed over
// `path`, whose folder is then synced. So `path` is never missing and never
// half-written: it holds its old content until the whole new one takes its
// place. An existing target keeps its
// permissions; a new file gets the usual ones (0666 narrowed by the umask).
// Returns false with a reason in `error`, leaving `path` as it was and no
// temporary file behind, when the source cannot be read (missing, not a
// regular file, a read error), `path` is a folder, or the file system fails
// (no space, no permission, ...). `source` is left in place.
bool replaceFileFrom(const std::string& path, const std::string& source, const Poco::Timestamp* modified,
                     std::string& error);
// The same from the open file `source`, read from its first byte whatever
// its position (the descriptor stays the caller's, open); `sourceName` names
// it in the error texts. For a source reached without following links.
bool replaceFileFrom(const std::string& path, int source, const std::string& sourceName,
                     const Poco::Timestamp* modified, std::string& error);

// Copies the open regular file `source` (from its first byte, whatever its
// position; the descriptor stays the caller's) into the new file `name` of
// the open folder `folderFd`: created exclusively (nothing already there, a
// link included, is written through), given exactly `mode` (where its disk
// keeps modes, setFileMode), given the modification time `modified` when not
// null and flushed to disk with all of that. `label` names
// the new file and `sourceName` the source in the error texts. False with a
// reason in `error`, nothing left behind.
bool copyToNewFileAt(int folderFd, const std::string& name, const std::string& label, int source,
                     const std::string& sourceName, mode_t mode, const Poco::Timestamp* modified, std::string& error);

// How the entries of a folder were made durable (syncFolderEntries).
enum class FolderSync {
    // The folder was synced, or its disk cannot sync a folder (EINVAL,
    // ENOTSUP, ENOSYS: it keeps what it keeps).
    Synced,
    // The folder cannot be opened for reading (no read permission: a drop
    // folder the process may pass through and write into, but not list),
    // so its whole file system was synced instead, through the entry placed
    // in it that the caller named or else the nearest folder above it on the
    // same disk that can be read (or it was synced so earlier in the same
    // round, DiskFlushes): its entries are as durable, at the price of
    // flushing the disk. `error` says why the folder itself could not be
    // synced.
    WholeDisk,
    // The folder cannot be opened for reading, nor the entry named in it,
    // nor any folder above it on its disk: nothing was flushed. `error` says
    // why. Taken as a folder the disk cannot sync, not as a failure.
    NotSyncable,
    // The system refused (EIO: what was written there may be lost; ENOENT:
    // the folder is gone). `error` says why.
    Failed
};

// The whole-disk flushes of one round of folder syncs (the save of one sync
// folder, one commit of a job's rows): each disk is flushed at most once in
// a round, however many of its folders cannot be read. The round's folders
// hold their entries before the round starts, so the one flush keeps them
// all. Made for the round and dropped after it; one thread at a time.
//
//     DiskFlushes round;
//     syncFolderEntries(dropA, "a", why, round, "x.txt");  // flushes the disk
//     syncFolderEntries(dropB, "b", why, round, "y.txt");  // WholeDisk, no flush
class DiskFlushes {
public:
    // The disk `device` (st_dev) was flushed in this round.
    bool flushed(dev_t device) const;
    void noteFlushed(dev_t device);

private:
    // Few: one per disk a round met.
    std::vector<dev_t> m_devices;
};

// Flushes the entries of the folder open as `folderFd` (any descriptor of
// it, one opened with O_PATH too) to disk: the files created, renamed into
// it and removed from it until now stay as they are through a power cut.
// A rename returning is not the disk keeping it: a file system that keeps
// a rename only once its folder is synced may otherwise bring the old file
// back under the name after a cut. See FolderSync for the outcomes; the
// error texts name `label`.
FolderSync syncFolderEntries(int folderFd, const std::string& label, std::string& error);
// The same within a round: a folder that cannot be read has its disk
// flushed only when `round` has not flushed it yet. `placed` names an entry
// the caller made in the folder ("" for none): a folder that cannot be read
// has its disk flushed through that entry (reached without following a
// link, a file or folder of that same disk, opened for reading), so that a
// folder at the top of its disk, with no folder above it there, is flushed
// too; where it cannot be, through the folders above it.
FolderSync syncFolderEntries(int folderFd, const std::string& label, std::string& error, DiskFlushes& round,
                             const std::string& placed);
// The whole-disk flushes that syncFolderEntries made since the process
// started, for tests (a folder synced through its disk counts one each time
// its disk is flushed).
std::size_t diskFlushesForTesting();
// syncFolderEntries, true unless it Failed: a folder that cannot be read
// (WholeDisk, NotSyncable) is no failure here, and `error` is then left
// empty.
bool syncFolder(int folderFd, const std::string& label, std::string& error);
// The same for the folder at `path` (reached as given: a link to a folder
// syncs that folder).
FolderSync syncFolderEntries(const std::string& path, std::string& error);
FolderSync syncFolderEntries(const std::string& path, std::string& error, DiskFlushes& round,
                             const std::string& placed);
bool syncFolder(const std::string& path, std::string& error);

// Gives the open file `fd` the modification time `modified`, to the
// microsecond (also before 1970); the access time takes the same value.
// False, with errno set, when the system refuses.
bool setFileTime(int fd, const Poco::Timestamp& modified);

// Gives the open file `fd`, which this process made, the permission bits
// `mode`. A disk that keeps no permissions (FAT) takes the change without
// effect or refuses it as unsupported (ENOSYS, EOPNOTSUPP) or not permitted
// (EPERM, which the owner of a file only meets there): that is no failure,
// the file keeps the mode such a disk gives every file (a file made with
// `mode` and then refused has no bit beyond it: the umask only takes bits
// away). False, with errno set, for any other refusal.
bool setFileMode(int fd, mode_t mode);

// A new temporary path beside `path` of the form replaceFile and
// replaceFileFrom write first: ".NAME.UUID.tmp" in the same folder (so that
// a rename over `path` stays within one file system), a long NAME cut so
// that the temporary name still fits in a folder entry of 255 bytes.
std::string replacementTemporaryPath(const std::string& path);
// The name part of it for a target named `name`: ".NAME.UUID.tmp".
std::string replacementTemporaryName(const std::string& name);

// True for a name of the form replacementTemporaryPath gives (".NAME.UUID.tmp"):
// one left behind by a crash is clutter.
bool isReplacementTemporaryName(const std::string& name);

// --- System ------------------------------------------------------------------

// The user's home folder without a trailing "/" ($HOME, else the password
// database entry).
std::string getUserHomePath();

// Makes the folder of the running executable the working folder of the
// process and returns that folder (no trailing "/"). When the executable's
// path cannot be found the working folder is kept and returned.
std::string setWorkingDirectoryToExePath();

// Opens `target` (a URL or a local file) with the desktop's default
// application by starting `opener` ("xdg-open", looked up on PATH; a path with
// "/" is used as it is) with `target` as its only argument: no shell is
// involved. Returns false when the opener cannot be found or started, and for
// an empty target or one starting with "-" (it would read as an option).
// Does not wait for the opener: a background thread collects its exit.
bool launchDefaultBrowser(const std::string& target, const std::string& opener = "xdg-open");

} // namespace Util
} // namespace Nuvaro
