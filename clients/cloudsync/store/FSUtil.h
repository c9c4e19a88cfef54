#pragma once

// File utilities of the sync client: recursive removal of a folder, the
// Unicode-normalised existence test, owner-only permissions and private
// folders, the mode of a new file, and path splitting and slash trimming.
// Stateless; any thread.

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Nuvaro {
namespace Sync {

// Removes the folder at `path` with everything below it and returns true.
// Returns false, removing nothing, for a missing path, a regular file or a
// symbolic link (even one to a folder). Symbolic links inside the tree are
// removed as links: what they point to is never touched. After a failure
// part-way (no permission, a busy file) the result is false and whatever was
// removed stays removed (removeFolderAt from the folder that holds `path`).
bool greedyRecursiveWipe(const std::string& path);

// Removes the folder `name` (one component) of the open folder `folderFd`
// with everything in it, as greedyRecursiveWipe does, but each folder of the
// tree opened by name in the one above it, never through a link: a folder
// swapped for a link while it is removed loses the link, never what the link
// leads to. False, removing nothing, when `name` is no folder (missing, a
// file, a link); false too when anything stayed.
bool removeFolderAt(int folderFd, const std::string& name);

// Appends the names in the open folder `folderFd` ("." and ".." left out)
// to `names`; false when it cannot be listed in full. The descriptor may be
// one opened for path operations only (O_PATH); it stays open.
bool folderNames(int folderFd, std::vector<std::string>& names);

// True when the parent folder of `path` holds an entry whose Unicode NFC form
// equals, byte for byte, the NFC form of the last component of `path`.
// Letter case counts; only the composition form is ignored, so a name stored
// decomposed (NFD) is found when asked for composed (NFC) and the reverse.
// Any failure (no parent folder, unreadable folder, invalid UTF-8) gives false.
// On every disk: where the disk ignores letter case (exFAT, FAT, SMB shares,
// casefolded folders), "report.txt" is not there when only "Report.txt" is.
// A name whose exact bytes are there, on a disk that tells case apart, costs
// two lstat(2) (the name, and the name in the other case); any other reads
// the folder: to ask about many names of one folder, use FolderNames.
bool caseSensitiveFileExists(const std::string& path);
// The same for every part of `relative` (a "/"-separated path below the
// folder `root`, which is taken as it is): each folder on the way and the
// last name are there under their own names, in one reading per folder at
// most. "docs/report.txt" is not there when only "Docs/report.txt" is,
// though a disk that ignores letter case opens "Docs" for "docs".
bool caseSensitivePathExists(const std::string& root, const std::string& relative);

// Restricts `path` and everything below it to its owner (mode 0700), like
// "chmod -R 700" but through chmod(2), so no shell ever sees the path.
// Symbolic links are never followed: a link is left alone, and so is
// whatever it points to. Errors are traced and ignored.
void setCustomPermissions(std::string path);

// Creates the folder `path` with every missing folder above it, each one it
// creates with mode 0700 whatever the process's umask; folders that exist
// are left as they are (links on the way are followed). True when `path` is
// a folder afterwards. "/d/a/b" with "/d" existing makes "/d/a" and
// "/d/a/b", both 0700, and leaves "/d" alone.
bool createPrivateFolders(const std::string& path);

// Makes the existing folder `path` this user's only (mode 0700), never
// through a link: false for a link, a missing path, anything not a folder,
// another user's folder and a folder whose mode cannot be set.
bool makeFolderPrivate(const std::string& path);

// What a walk down from a folder (openFolderBelow, ownPrivateFolders) found:
// an empty path when the folder is ready, else the first path refused and
// why ("it is a link", "it belongs to another user (uid 65534)", a system
// error text).
struct FolderRefusal {
    std::string path;
    std::string reason;
    // The refused folder does not exist (it was not to be made, or it went
    // meanwhile).
    bool missing = false;
    // The refused entry is a symbolic link, or something else that is no
    // folder (a file).
    bool link = false;
    bool notFolder = false;
    // The folder opened by the name is stored under another letter case
    // (FolderWalk::named said no): the name itself is not there (missing is
    // set too), and the disk cannot hold it beside that twin.
    bool caseTwin = false;
    bool refused() const { return !path.empty(); }
};

// How openFolderBelow treats each folder it walks through below its base.
struct FolderWalk {
    // A missing folder is made (0700 with ownPrivate, else as the umask
    // makes new folders); without it a missing folder is refused.
    bool makeMissing = false;
    // Each folder must be this user's and is made 0700 (a place no other
    // user may reach into); another user's is refused. Without it each
    // folder is opened for operations in it only (O_PATH: reaching it needs
    // no permission to read it, as a path would not).
    bool ownPrivate = false;
    // When set, asked of each folder the walk opened by name that it did
    // not make, with the open folder above it and the folder's path
    // (base + "/" + the components so far): true when the folder opened is
    // stored under exactly that name (or its NFC form). A disk that ignores
    // letter case opens the user's "Docs" for "docs": false then refuses
    // the walk there (caseTwin), so that nothing below "docs" is taken for
    // what lies below "Docs".
    std::function<bool(int parentFd, const std::string& path)> named;
};

// The folder `base` + "/" + `relative`, left open: its descriptor
// (read-only, close-on-exec; the caller closes it), or -1 with `refusal`
// set. `base` must be a folder and is reached as given (links on the way to
// it are the user's). Below it each folder of `relative` is opened by name
// in the one above it with O_NOFOLLOW | O_DIRECTORY, so what the descriptor
// names was reached without any link, whatever is swapped in afterwards: a
// link, anything that is not a folder (and with ownPrivate another user's
// folder) is refused and left exactly as it is. Empty components are
// skipped, "." and ".." refused. `made`, when given, gets the path of each
// folder made, shallowest first.
int openFolderBelow(const std::string& base, const std::string& relative, const FolderWalk& walk,
                    FolderRefusal& refusal, std::vector<std::string>* made = nullptr);

// Makes `base` + "/" + `relative` a folder of this user's only, for a place
// no other user may reach into (the staging folder of downloads): the walk
// of openFolderBelow with makeMissing and ownPrivate; one of ours with
// another mode is made 0700. Worked example: base "/d", relative
// ".cache/My Files" with "/d/.cache" ours at 0755 and "My Files" missing:
// ".cache" becomes 0700, "My Files" is made 0700; had ".cache" been a link
// to "/etc", the result would name "/d/.cache" ("it is a link") and "/etc"
// would be left alone.
FolderRefusal ownPrivateFolders(const std::string& base, const std::string& relative);

// The folder ownPrivateFolders makes ready, left open (openFolderBelow with
// ownPrivate). With makeMissing false a missing folder is refused (its path
// and the system's text) and nothing is made.
int openOwnPrivateFolder(const std::string& base, const std::string& relative, bool makeMissing,
                         FolderRefusal& refusal);

// The mode a newly created file gets: 0666 narrowed by the process's umask
// (read without changing it; 022 assumed when it cannot be read).
mode_t usualNewFileMode();

// Splits at "/" keeping empty components: every component but the last is
// appended to `parent`, each followed by "/" (parent is not cleared first),
// and `name` becomes the last component. "/docs/a.txt" appends "/docs/" and
// gives "a.txt"; a path without "/" only sets name; "" changes nothing.
void FSUtilSplitFolder(const std::string& path, std::string& name, std::string& parent);

// The path without its last character when it is longer than one character
// and ends in "/" or a backslash; otherwise unchanged ("/" stays "/").
std::string FSUtilRemoveEndingSlash(const std::string& path);

// Paths shorter than two characters unchanged; otherwise one left-to-right
// pass replacing "//" by "/", then one replacing two backslashes by one
// (so "///" becomes "//").
std::string FSUtilRemoveDoubleSlash(const std::string& path);

// Platform answers kept for callers shared with other platforms: no path is
// a UNC path, no long-path prefix is needed, and the Windows removal is not
// available.
bool isUNCPath(const std::string& path);
std::string getLongPrefix(const std::string& path);
bool DeleteDirectoryWin32(const std::string& path, bool recursive);

} // namespace Sync
} // namespace Nuvaro
