#pragma once

// SyncFolderArea: the sync folder as the sync worker writes it. Every
// create, write, rename and remove of the worker below the sync folder goes
// through here, and each one reaches its folder at its own moment: the sync
// folder is opened as given (the user may keep it behind a link), then each
// folder below it by name in the one above it with O_NOFOLLOW | O_DIRECTORY
// (openFolderBelow, the walk the staging area uses too, without its owner
// and 0700 rules), and the item is then created, renamed or removed by its
// name in the folder so opened (openat, renameat, unlinkat, mkdirat). A
// folder on the way that is a link at that moment makes that one operation
// fail, saying which link (FolderPlace::link): nothing the link leads to is
// written, moved or removed, and the caller holds the change back and tries
// it again later. Nothing is reached for later: a place is made for one
// operation, so a link swapped in after it was dropped is met by the next.
//
// Every folder on the way is also checked by name (namedFolder): on a disk
// that ignores letter case "docs" opens the user's "Docs", and nothing that
// lies below "Docs" is "docs/..." (a rename of the folder in letter case
// is the removal of the old folder and a new one). Such a place is missing.
//
// Worked example: "My Files/docs" is swapped for a link to /home/ann/work
// while a step places files into it. A file placed before the swap is in
// docs; one placed after it fails at once ("My Files/docs" is a link) and
// waits; one whose temporary file was written before the swap and is renamed
// after it fails at the rename, and its temporary file goes from the folder
// it was written in; nothing appears in /home/ann/work.
//
// The sync folder's path is constant; any thread that namedFolder allows
// (the sync worker's: its check keeps what the worker's steps read of the
// folders). The hooks are set before the worker runs. A FolderPlace
// belongs to one thread at a time.

#include "FolderPlace.h"

#include <Poco/Timestamp.h>

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Nuvaro {
namespace Sync {

class SyncFolderArea {
public:
    explicit SyncFolderArea(const std::string& syncPath);

    // syncPath, then "/" + relative when relative is not empty: the path of
    // an item, for messages.
    std::string pathOf(const std::string& relative) const;

    // The place of the item `relative` (a path below the sync folder: "/"
    // separated, no empty, "." or ".." component): its folder reached now,
    // never through a link, and its name. Not reached when a folder on the
    // way is a link, is missing (missing()) or cannot be opened.
    FolderPlace place(const std::string& relative) const;
    // The place of the folder `relative` itself ("" the sync folder): its
    // descriptor is that folder's, its name is empty. With makeMissing the
    // folder is made with every missing folder above it (as the umask makes
    // new folders), the path of each one made going to `made`, shallowest
    // first. Not reached when a folder on the way (the folder itself
    // included) is a link or no folder, or cannot be made.
    FolderPlace folder(const std::string& relative, bool makeMissing = false,
                       std::vector<std::string>* made = nullptr) const;

    // How writeThroughTemporary ended.
    enum class Written {
        Done,     // the new file is at `relative`
        Declined, // stillWanted said no just before the rename; nothing changed
        Failed    // see `error`; nothing changed
    };
    // Puts a copy of the open regular file `source` at `relative` without
    // ever leaving it missing or half-written: the bytes go into a temporary
    // file beside it (".NAME.UUID.tmp", Util::replacementTemporaryName),
    // created in the folder reached at that moment, given exactly `mode`
    // (where the disk keeps modes, Util::setFileMode) and `modified`, flushed
    // to disk. Then the folder is reached again, and the
    // temporary file is renamed over `relative` only when it still is the
    // folder the file was written in and `stillWanted` (when given) agrees
    // when shown the place reached again. Without `replace` an item that
    // appeared at `relative` meanwhile stays, and the write fails. On any
    // other way out the temporary file goes (from the folder it was written
    // in).
    Written writeThroughTemporary(const std::string& relative, int source, const std::string& sourceName, mode_t mode,
                                  const Poco::Timestamp& modified,
                                  const std::function<bool(const FolderPlace& target)>& stillWanted,
                                  std::string& error, bool replace = true) const;

    // Called with the relative path at the start of every walk down to a
    // place or folder, before anything is reached (tests swap a folder for
    // a link there). Set before the area is used.
    std::function<void(const std::string& relative)> beforeReachForTesting;
    // The name check of each folder a walk below the sync folder opens by
    // name (FolderWalk::named): a folder there only under another letter
    // case (a disk that ignores it opens "Docs" for "docs") refuses the
    // walk, and the place is missing() with its caseTwin(). Every walk asks
    // it, on the thread that walks. Set before the area is used; none: no
    // check.
    std::function<bool(int parentFd, const std::string& path)> namedFolder;

private:
    FolderPlace reach(const std::string& folderRelative, const std::string& name, bool makeMissing,
                      std::vector<std::string>* made) const;

    const std::string m_root;
};

} // namespace Sync
} // namespace Nuvaro
