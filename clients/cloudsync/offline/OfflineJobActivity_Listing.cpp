// OfflineJobActivity: the remote listing (getRemoteFileList) into the listing
// cache (each folder's items with their index by name: FolderListing), its
// look-up for uploads (remoteExists), and the local removals of items the
// server no longer has (removeMissingRemoteFiles, deleteEntry).
//
// Removals for a server deletion, per row of the folder whose name the
// listing lacks:
//
//     local item                                     outcome
//     file unchanged since the row was written       removed, row dropped
//     file changed since (or not a regular file)     kept, row dropped: the
//                                                    upload phase sends it again
//     folder                                         its unchanged files with
//                                                    rows removed, then every
//                                                    folder left empty; the rest
//                                                    kept; rows dropped
//     nothing there                                  row dropped
//     only an NFC twin of the name                   row kept (logged)
//     only a twin under other letter case (a disk    kept, row dropped (logged):
//     that ignores case finds "Report.txt" for       another item, which the
//     "report.txt", or "Docs/a.txt" for              upload phase sends as new
//     "docs/a.txt")
//
// A listing that failed removes nothing (the folder is not in the cache). An
// empty listing of the job's own server folder removes nothing; an empty
// listing of a subfolder that has rows removes only once the server has
// confirmed, item by item, that those items are gone.
//
// A removal lasts through a power cut only once the folder it was removed
// from is synced: the rows of what was removed go only then (holdRows, with
// every folder a removal took an entry from), or a cut would bring the
// file back without its row, and the next run would send it up as new,
// undoing the server's deletion. The run writes them at the end of the
// listing.

#include "OfflineJobActivity.h"

#include "DiskTimes.h"
#include "FOJobMark.h"
#include "FOLocalFiles.h"
#include "FOPathHelpers.h"
#include "OfflineJobCommon.h"
#include "RequestText.h"

#include <Poco/DirectoryIterator.h>
#include <Poco/Exception.h>
#include <Poco/File.h>

#include <set>
#include <utility>
#include <vector>

namespace Nuvaro {
namespace Sync {

// ---- A folder's listing ----

OfflineJobActivity::FolderListing::FolderListing(Nuvaro::RecordList listed) : items(std::move(listed)) {
    for (std::size_t at = 0; at < items.size(); ++at)
        positionsByName[itemValue(items[at], "name")].push_back(at);
}

const std::vector<std::size_t>& OfflineJobActivity::FolderListing::positionsOf(const std::string& name) const {
    static const std::vector<std::size_t> none;
    auto found = positionsByName.find(name);
    return found == positionsByName.end() ? none : found->second;
}

// ---- The listing ----

void OfflineJobActivity::getRemoteFileList(const std::string& folder) {
    if (isStopped())
        return;
    Nuvaro::RecordList entries;
    Nuvaro::RecordList meta;
    std::string error;
    if (!connector->getFileList(folder, entries, meta, error, 0, false)) {
        if (killRequested) {
            // Stopped by the owner, not refused: the next run lists it.
            jobLog().debug("getRemoteFileList : stopped " + folder);
            return;
        }
        jobLog().error("getRemoteFileList : FAILED " + folder);
        addActivity(FSActivity::TypeError, "Failed: " + error, folder);
        postJobEvent(16, "", 0);
        return;
    }
    listedCount += static_cast<int>(entries.size());
    listingCache.emplace(folder, FolderListing(entries));
    if (job.syncType != FOOfflineJobData::TYPE_BACKUP)
        removeMissingRemoteFiles(folder, entries);
    const std::string trimmed = FORemoveEndingSlash(folder);
    postJobEvent(2, FOTrimName(trimmed.substr(trimmed.rfind('/') + 1), 40), 0);
    if (!job.recurse)
        return;
    for (const Nuvaro::Record& entry : entries) {
        if (!isRemoteFolder(entry))
            continue;
        getRemoteFileList(itemValue(entry, "path"));
        if (isStopped())
            return;
    }
}

void OfflineJobActivity::removeMissingRemoteFiles(const std::string& folder, const Nuvaro::RecordList& listing) {
    if (FORemoveEndingSlash(folder) == FORemoveEndingSlash(job.remotePath) && listing.empty()) {
        jobLog().error("Top level remote path file listing is empty, skipping local deletion of files: " + folder);
        addActivity(FSActivity::TypeError,
                    "Failed: Top level remote path file listing is empty, skipping local deletion of files: " +
                        folder,
                    folder);
        postJobEvent(16, "", 0);
        return;
    }
    const std::string local = localPathOf(folder);
    if (local.empty())
        return;
    std::vector<EntryPtr> rows;
    db->getFOChildren(local, rows);
    std::set<std::string> listed;
    for (const Nuvaro::Record& entry : listing)
        listed.insert(itemValue(entry, "name"));
    std::vector<EntryPtr> missing;
    for (const EntryPtr& row : rows)
        if (listed.count(row->name) == 0)
            missing.push_back(row);
    if (missing.empty())
        return;
    if (listing.empty() && !serverConfirmsGone(folder, missing)) {
        const std::string message =
            "Failed: Remote folder listing is empty but its items still exist, skipping local deletion of files: " +
            folder;
        jobLog().error(message);
        addActivity(FSActivity::TypeError, message, folder);
        postJobEvent(16, "", 0);
        return;
    }
    for (const EntryPtr& row : missing) {
        if (isStopped())
            return;
        deleteEntry(row);
    }
}

bool OfflineJobActivity::serverConfirmsGone(const std::string& folder, const std::vector<EntryPtr>& rows) {
    const std::string base = FORemoveEndingSlash(folder);
    for (const EntryPtr& row : rows) {
        if (connector->remoteFileExists(base + "/" + row->name))
            return false;
        // An unanswered question is no confirmation.
        if (!connector->getLastError().empty())
            return false;
    }
    return true;
}

bool OfflineJobActivity::remoteExists(const std::string& parentPath, const std::string& name, Poco::Int64 size,
                                      Poco::Int64 modified, const std::string& local) {
    auto listing = listingCache.find(parentPath);
    if (listing == listingCache.end())
        return false;
    for (std::size_t at : listing->second.positionsOf(name)) {
        const Nuvaro::Record& entry = listing->second.items[at];
        if (isRemoteFolder(entry))
            return true;
        if (remoteSize(entry) != size)
            continue;
        if (modified == -1)
            return true;
        // Same size is not enough: a same-size edit is no copy of this file.
        const Poco::Int64 remote = remoteTime(entry);
        if (DiskTimes::sameSecond(modified, remote, local))
            return true;
        jobLog().trace("Remote File Doesn't Match Timestamp: " + std::to_string(remote) +
                       " Local DB Value: " + std::to_string(modified));
        return false;
    }
    return false;
}

void OfflineJobActivity::deleteEntry(const EntryPtr& row) {
    const std::string& path = row->fullPath;
    if (FOIsJobMarkName(row->name)) {
        // A job's mark is never removed here; the row goes.
        db->FODeleteRecord(row.get());
        return;
    }
    try {
        if (!FONoLinkBelow(job.localLinkPath, path.substr(0, path.rfind('/')))) {
            jobLog().error("Failed Removing File missing in Server List, ignoring: " + path +
                           " (a link on the way out of the job folder)");
            return;
        }
        const FOLocalKind kind = FOLocalKindOf(path);
        if (kind == FOLocalKind::Unknown) {
            jobLog().error("Failed Removing File missing in Server List, ignoring: " + path +
                           " (it cannot be examined)");
            return;
        }
        const auto dropRow = [&] {
            db->FODeleteRecord(row.get());
            if (row->type == FOOfflineEntry::TYPE_FOLDER)
                forgetRowsBelow(path);
        };
        // The name first: only the item of this very name is the row's.
        if (kind == FOLocalKind::Missing ? localNameExists(path) : caseTwinAt(path, kind)) {
            jobLog().error("Failed finding item for delete.. maybe case changed.. " + path);
            // Missing, but there in another Unicode form: the row's own
            // item, left alone with its row. Found only as a twin under
            // other letter case (a disk that ignores case, the item renamed
            // in letter case): another item, left alone and new to the job;
            // the row goes as for an item gone on both sides, and the
            // upload phase sends the twin up.
            if (kind != FOLocalKind::Missing)
                dropRow();
            return;
        }
        if (kind == FOLocalKind::Missing) {
            // Gone on both sides.
            dropRow();
            return;
        }
        bool removed = false;
        // The folders the removal took entries from.
        std::vector<std::string> removedFrom;
        if (kind == FOLocalKind::Folder && row->type == FOOfflineEntry::TYPE_FOLDER) {
            removed = removeUnchangedTree(path, removedFrom);
        } else if (kind == FOLocalKind::File && localUnchangedSinceRow(path, *row)) {
            Poco::File(path).remove();
            localRemoved(path);
            removedFrom.push_back(path.substr(0, path.rfind('/')));
            removed = true;
        }
        if (removed) {
            jobLog().trace("Removed File missing in Server List: " + path);
            deleted += 1;
        } else {
            jobLog().information("Keeping local item changed since the last run, deleted on the server: " + path);
        }
        if (removedFrom.empty()) {
            dropRow();
            return;
        }
        holdRows(std::vector<FOPlacedRows::Folder>(removedFrom.begin(), removedFrom.end()), [this, row] {
            return db->FODeleteRecord(row.get()) &&
                   (row->type != FOOfflineEntry::TYPE_FOLDER || forgetRowsBelow(row->fullPath));
        });
    } catch (...) {
        jobLog().error("Failed Removing File missing in Server List, ignoring: " + path);
    }
}

bool OfflineJobActivity::removeUnchangedTree(const std::string& folder, std::vector<std::string>& removedFrom) {
    std::vector<std::string> children;
    for (Poco::DirectoryIterator it(folder), end; it != end; ++it)
        children.push_back(it.path().toString());
    for (const std::string& child : children) {
        switch (FOLocalKindOf(child)) {
        case FOLocalKind::Folder:
            removeUnchangedTree(child, removedFrom);
            break;
        case FOLocalKind::File: {
            if (FOIsJobMarkName(child.substr(child.rfind('/') + 1)))
                break; // a job's mark stays, and so does its folder
            EntryPtr row = db->getFORecord(child);
            if (row && row->type == FOOfflineEntry::TYPE_FILE && localUnchangedSinceRow(child, *row)) {
                Poco::File(child).remove();
                localRemoved(child);
                if (removedFrom.empty() || removedFrom.back() != folder)
                    removedFrom.push_back(folder);
            }
            break;
        }
        default:
            break; // links and special files are not the job's: kept
        }
    }
    if (Poco::DirectoryIterator(folder) != Poco::DirectoryIterator())
        return false;
    Poco::File(folder).remove();
    localRemoved(folder);
    removedFrom.push_back(folder.substr(0, folder.rfind('/')));
    return true;
}

} // namespace Sync
} // namespace Nuvaro
