#pragma once

// FolderPlace: one entry of a folder that was reached without following any
// link, held as the folder's open descriptor and the entry's name. Every
// operation on the entry goes through that descriptor (fstatat, openat,
// unlinkat, renameat), so a folder on the way swapped for a link after the
// folder was reached never makes an operation land where the link leads.
// The staging area (StagingArea) and the sync folder (SyncFolderArea) reach
// their places this way, each at the moment of the operation: a place is
// made for one operation and dropped after it, never kept for later.
//
// A place that could not be reached says why (error()), and whether a link
// on the way was the reason (link(): the link's path below the root it was
// walked from) or a folder on the way is not there (missing()), which
// includes a folder there only under another letter case (caseTwin()).
//
// Movable, not copyable; the folder's descriptor closes with it. One thread
// at a time.

#include <Poco/Timestamp.h>

#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace Nuvaro {
namespace Sync {

class FolderPlace {
public:
    // No place: not reached, nothing there.
    FolderPlace();
    // Takes `folder` (a descriptor, or -1 when not reached) over.
    FolderPlace(int folder, std::string name, std::string path, std::string error, std::string link = std::string(),
                bool missing = false, std::string caseTwin = std::string());
    FolderPlace(FolderPlace&& other) noexcept;
    FolderPlace& operator=(FolderPlace&& other) noexcept;
    FolderPlace(const FolderPlace&) = delete;
    FolderPlace& operator=(const FolderPlace&) = delete;
    ~FolderPlace();

    // False when the folder could not be reached; error() says why.
    bool reached() const { return m_folder >= 0; }
    const std::string& error() const { return m_error; }
    // The link on the way that kept the folder out of reach ("" when it was
    // something else), as a path below the root walked from.
    const std::string& link() const { return m_link; }
    // A folder on the way is not there (nothing, or a file in its place):
    // nothing can be at the place.
    bool missing() const { return m_missing; }
    // The folder on the way that is there only under another letter case
    // (a disk that ignores it opened "Docs" for "docs"), as a path below the
    // root walked from; "" when none was. Such a place is missing() too.
    const std::string& caseTwin() const { return m_caseTwin; }
    // The entry's path, for messages.
    const std::string& path() const { return m_path; }
    // The folder's descriptor (-1 when not reached) and the entry's name
    // ("" for the place of a folder itself, SyncFolderArea::folder).
    int folder() const { return m_folder; }
    const std::string& name() const { return m_name; }

    // The entry `name` of the same folder (its descriptor duplicated; not
    // reached when this one is not, or the duplicate fails).
    FolderPlace beside(const std::string& name) const;
    // Both folders are reached and are the same folder (device and inode).
    bool sameFolderAs(const FolderPlace& other) const;
    // The names in the folder ("." and ".." left out); false when it cannot
    // be listed in full.
    bool list(std::vector<std::string>& names) const;

    // What lies at the place, the entry itself (a link is not followed);
    // false when nothing is there or the folder was not reached.
    bool look(struct stat& info) const;
    // Opens the file at the place for reading, never through a link: its
    // descriptor (the caller closes it), or -1 with `error` set (also for
    // anything that is not a regular file).
    int openFile(std::string& error) const;
    // Removes the file (or link) at the place; a folder there stays. True
    // when no file is there afterwards (errno tells a failure).
    bool removeFile() const;
    // Removes whatever is there, a folder with everything in it (links in
    // it removed as links, removeFolderAt). True when nothing is there
    // afterwards.
    bool removeAll() const;
    // Gives the file at the place what a finished download gives it (see
    // StagingArea::Download::finish) but the flush: false with `error`.
    bool settle(bool executable, const Poco::Timestamp& modified, std::string& error) const;
    // True when `folder` lies on this place's file system, so that moveTo
    // renames without copying.
    bool onDeviceOf(const std::string& folder) const;
    // Makes the file at the place ready to be renamed elsewhere: exactly
    // `mode` (where its disk keeps modes, Util::setFileMode), modified at
    // `modified`, flushed to disk. False with `error` (also when no regular
    // file is there).
    bool readyToMove(mode_t mode, const Poco::Timestamp& modified, std::string& error) const;
    // Renames the entry to `target` (renameat from this folder to the
    // target's): false with `error`. Without `replace`, an item already at
    // the target stays as it is and the move fails.
    bool moveTo(const FolderPlace& target, std::string& error, bool replace = true) const;

private:
    // moveTo without replacing, where the file system has neither a
    // rename that refuses to replace nor hard links (FAT, exFAT): the
    // target's name is taken by an empty file made exclusively, which the
    // rename replaces only while it still is that file.
    bool moveOntoPlaceholder(const FolderPlace& target, std::string& error) const;

    int m_folder;
    std::string m_name;
    std::string m_path;
    std::string m_error;
    std::string m_link;
    std::string m_caseTwin;
    bool m_missing = false;
};

// Gives the open file `fd` the modification (and access) time `modified`,
// and with `executable` the execute bits where the file may be read (for
// its owner, and for the group and the others where they may read it, as a
// file made executable gets them; a disk that keeps no modes leaves them as
// it gives them, Util::setFileMode). False with `error`, the file named
// `label`.
bool settleOpenFile(int fd, bool executable, const Poco::Timestamp& modified, const std::string& label,
                    std::string& error);

// `mode` with the execute bits a file made executable gets (for its owner,
// and for the group and the others where they may read it).
mode_t executableMode(mode_t mode);

} // namespace Sync
} // namespace Nuvaro
