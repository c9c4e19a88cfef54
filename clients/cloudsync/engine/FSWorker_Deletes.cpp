// FSWorker: deletions in both directions and the gate before mass deletions.
//
// Server to local (doEndSyncDeleteFiles, processRecordDelete,
// canDeleteDirectory): a server deletion never takes anything of value with
// it, so a local edit, a file never synced here or a folder holding more
// than clutter stays. A deletion that fails here (no permission, a read-only
// file system) is not kept as done: it is held back like a placement that
// fails (FSWorker_HeldBack.cpp), so its items are not sent up again as new.
// Local to server (requestForChangesApproved, doDeleteFiles): the gate
// exists for a drive not mounted or a folder emptied by accident, which
// would otherwise delete the user's files on the server and on every other
// device.

#include "FSWorker.h"

#include "AttributeManager.h"
#include "ConsoleNotice.h"
#include "FSEntry.h"
#include "FSUtil.h"
#include "NameRules.h"
#include "NuvaroUtil.h"
#include "WorkerHelpers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace Nuvaro {
namespace Sync {

using Nuvaro::DataSync::DataSyncRecordPtr;

namespace {

// Files that system tools leave in folders, none of them user data: they
// never keep a folder the server deleted.
bool isClutterName(const std::string& name) {
    static const char* const kClutter[] = {".DS_Store",   ".directory",  "Thumbs.db", "thumbs.db",
                                           "desktop.ini", "Desktop.ini", "nuvaro.db", "sync.ico"};
    for (const char* clutter : kClutter)
        if (name == clutter)
            return true;
    // "._" resource forks, "~" editor backups and lock files, our own
    // temporary files, and conflict copies of the whole form.
    return name.compare(0, 2, "._") == 0 || name.compare(0, 1, "~") == 0 ||
           Nuvaro::Util::isReplacementTemporaryName(name) || NameRules::isConflictCopyName(name);
}

} // namespace

// ---- Server deletions applied locally ----

void FSWorker::doEndSyncDeleteFiles(int& removed, Nuvaro::DataSync::DataSyncStore& store,
                                    HeldBackChanges::Records& held) {
    Poco::Logger& log = syncLog();
    log.trace("doEndSyncDeleteFiles");
    // Local full paths of the removals held back in this step, each with
    // its place in that order: the folders above them cannot go either
    // (deepest first, they come later). Sorted, the paths below a folder
    // ("folder/...") lie together.
    std::map<std::string, std::size_t> heldPaths;
    // What the removals of files learn of their case twins, once per step.
    CaseTwinsOfRemovals twins;
    try {
        for (std::size_t i = 0; i < pass.serverChanges.size(); ++i) {
            if (stop.load())
                return;
            FSSyncRecordPtr record = boost::dynamic_pointer_cast<FSSyncRecord>(pass.serverChanges[i]);
            if (!record || record->getIsDeleted() != 1 || record->getFlags() == "SKIP")
                continue;
            std::string localPath;
            if (!localPathOf(*record, localPath))
                continue;
            const std::string& relative = record->getLocalFullPath();
            FailureCapture capture(*this);
            LocalRemoval outcome;
            // The first removal held below it.
            const std::string inside = relative + "/";
            auto below = heldPaths.end();
            for (auto path = heldPaths.lower_bound(inside);
                 path != heldPaths.end() && path->first.compare(0, inside.size(), inside) == 0; ++path)
                if (below == heldPaths.end() || path->second < below->second)
                    below = path;
            if (below != heldPaths.end()) {
                log.debug("FS Delete Local: " + relative + " keeps the removal held back below it: " + below->first);
                placementError("Failed deleting file/dir " + relative);
                outcome = LocalRemoval::Failed;
            } else {
                outcome = processRecordDelete(record, localPath);
            }
            // Its name is free here now (or holds an edit that stays): a
            // twin this disk could not hold beside it is asked for again,
            // else the removal waits.
            if (outcome != LocalRemoval::Failed && record->getType() == FSTypeFile &&
                !askAgainForCaseTwinsOf(*record, localPath, store, twins))
                outcome = LocalRemoval::Failed;
            if (outcome == LocalRemoval::Removed)
                ++removed;
            if (outcome == LocalRemoval::Failed) {
                heldPaths.emplace(relative, heldPaths.size());
                holdBack(i, store, capture.report(), held);
            }
        }
    } catch (...) {
        log.error(exceptionLine("doEndSyncDeleteFiles", ""));
        flags.loggedIn = false;
    }
}

FSWorker::LocalRemoval FSWorker::processRecordDelete(FSSyncRecordPtr& record, const std::string& localPath) {
    Poco::Logger& log = syncLog();
    const std::string& relative = record->getLocalFullPath();
    // A removal that fails here is held back and tried again: the record
    // stays live, so the item is not taken for a new one meanwhile.
    auto failed = [&](const std::string& reason) {
        log.debug("FS Delete Local: " + relative + ": " + reason);
        placementError("Failed deleting file/dir " + relative);
        return LocalRemoval::Failed;
    };
    try {
        std::string expected;
        if (!localPathOf(*record, expected) || expected != localPath) {
            log.error("FS Refusing to remove outside the record's place: " + localPath);
            return LocalRemoval::Kept;
        }
        // Looked at in its folder reached now without a link; a link on the
        // way holds the removal back until the way is a folder again (or
        // nothing is there any more).
        const FolderPlace at = syncArea.place(relative);
        struct stat entry;
        const bool there = at.look(entry);
        if (!there && (at.missing() || (at.reached() && (errno == ENOENT || errno == ENOTDIR)))) {
            // Nothing to remove: mostly the server's echo of a removal made
            // here.
            log.trace("FS Delete Local: already gone " + relative);
            return LocalRemoval::Kept;
        }
        if (!placeReached(at, localPath))
            return failed(at.error());
        if (!there)
            return failed(std::strerror(errno));
        if (!looksReachName(localPath, &at)) {
            // The folder ignores letter case and answered with a twin
            // ("Report.txt" for "report.txt"): another file, which the
            // deletion is not about. The record's own entry is gone.
            log.debug("FS Delete Local: keeping " + relative + "'s case twin, which is another file");
            return LocalRemoval::Kept;
        }
        const bool isLink = S_ISLNK(entry.st_mode);
        struct stat info;
        const bool reached = ::fstatat(at.folder(), at.name().c_str(), &info, 0) == 0;
        // A folder where a file was deleted, or a file where a folder was, is
        // another item (the user replaced the one by the other here): the
        // deletion is not about it.
        if (!isLink && reached && (S_ISDIR(info.st_mode) || S_ISREG(info.st_mode)) &&
            S_ISDIR(info.st_mode) != (record->getType() == FSTypeFolder)) {
            log.debug("FS Delete Local: keeping " + relative + ", a " +
                      (S_ISDIR(info.st_mode) ? "folder" : "file") + " took the deleted item's place");
            return LocalRemoval::Kept;
        }

        if (reached && S_ISDIR(info.st_mode)) {
            if (inSendList(relative, true))
                return LocalRemoval::Kept;
            // A link to a folder goes as a link: what it points to stays.
            std::string kept;
            if (!isLink && !junkOnlyFolderAt(at.folder(), at.name(), relative, kept)) {
                // A folder that cannot be listed is not known to hold
                // anything of value: its removal failed.
                if (kept.empty())
                    return failed("its entries cannot be read");
                log.debug("FS Cannot Delete Folder: " + localPath + " Found file : " + kept);
                log.warning("FS Keeping Folder deleted on the server: " + relative + " holds " + kept);
                logActivity(FSActivity::TypeSkippedLocal,
                                 "Folder deleted on the server kept: it holds " + kept, relative, "Local File");
                return LocalRemoval::Kept;
            }
        } else if (reached && S_ISREG(info.st_mode)) {
            FSSyncRecordPtr stored = lastSyncedVersionOf(*record);
            // The scan finds a file whose record it took out new; exactly
            // that record's version (checked below), it is none of the
            // user's changes.
            if (!(stored && stored->getIsDeleted() == 1) && inSendList(relative, false))
                return LocalRemoval::Kept;
            const Poco::Int64 size = static_cast<Poco::Int64>(info.st_size);
            // Placed by this client in a step killed before it saved its
            // records: unchanged since then, so it goes.
            const bool placedHere = placedByUnsavedStep(record->getFullPath(), size, utcModified(info));
            if (!stored && !placedHere) {
                log.warning("FS Delete Local File, SKIPPING DELETE..never synced here, Ignoring: " + relative);
                return LocalRemoval::Kept;
            }
            Nuvaro::RecordList checks = changeCheckSettings();
            const std::string sizes = "Actual " + decimal(size) + " Expected: " + decimal(record->getSize()) +
                                      " Original: " + decimal(stored ? stored->getSize() : -1);
            if (!placedHere &&
                !AttributeManager::sameFileAsRecord(checks, *stored, localPath, size, utcModified(info))) {
                log.error("FS Delete Local File, SKIPPING DELETE..Size Mismatch, Ignoring: " + sizes);
                return LocalRemoval::Kept;
            }
            log.debug("FS Delete Local File unmodified from original DB record size DELETING " + sizes);
        } else if (!isLink) {
            // A special file (a pipe, a socket) is nothing this client made.
            log.error("Failed deleting file/dir " + relative);
            return LocalRemoval::Kept;
        }

        if (nameExists(localPath, &at)) {
            // Removed in its folder reached again now, never through a link,
            // and only while it still is the entry looked at.
            const FolderPlace now = syncArea.place(relative);
            struct stat still;
            if (!placeReached(now, localPath))
                return failed(now.error());
            if (!now.look(still) || still.st_dev != entry.st_dev || still.st_ino != entry.st_ino)
                return failed("it changed while it was removed");
            if (isLink || !S_ISDIR(entry.st_mode)) {
                if (!now.removeFile())
                    return failed(std::strerror(errno));
            } else if (!now.removeAll()) {
                // Some of what it held may be gone: the names read in it
                // and below it are read again when asked.
                noteRemoved(localPath);
                noteAdded(localPath);
                return failed("the folder could not be wiped");
            }
            noteRemoved(localPath);
            // Its folder is synced before the records say it went: a
            // removal the disk lost in a power cut would bring the file
            // back, to be sent up again as new.
            placedIn(localPath, false);
        }
        log.debug("FS Delete Local Directory OK: " + relative);
        logActivity(FSActivity::TypeDelete, record->getName(), relative, record->getFriendlyName());
        return LocalRemoval::Removed;
    } catch (...) {
        return failed("an exception was caught");
    }
}

// ---- The case twins of a file the server removed ----
//
// On a disk that ignores letter case the server's "Report.txt" and
// "report.txt" cannot lie side by side: the apply step placed one and the
// other beside it as a conflict copy, the stand-in, and both records are
// live. When a server change takes "report.txt" away here (removed or
// renamed on the server, perhaps while this computer was stopped, its
// stand-in edited or removed meanwhile), the next scan would find
// "Report.txt"'s record with nothing under its name, no twin record and no
// copy of its version beside it: exactly a removal made here, which it
// would send. So the step asks the server to send "Report.txt" again before
// it saves its records: the server gives it a new version, which the next
// delta brings down under its name, now free. The request is made before
// the save, and the server keeps what it was asked, so a kill anywhere
// after it changes nothing: whatever a scan finds meanwhile, that new
// version of the server's touches the same path, and a local change a
// server change touches is never sent (keepSendableLocalChanges, and
// holdChangesOverUnseenServerChanges for a change the server made after
// the pass's deltas); the conflict rules then place the server's version.
// A kill before the request leaves the step unsaved: the next step applies
// the same removal, finds the file gone and asks then. When the server
// cannot be asked, the removal is held back: the removed file's record
// stays live, so the scan still sees the pair, and removes neither on the
// server.

bool FSWorker::askAgainForCaseTwinsOf(const FSSyncRecord& removed, const std::string& localPath,
                                      const Nuvaro::DataSync::DataSyncStore& store, CaseTwinsOfRemovals& seen) {
    Poco::Logger& log = syncLog();
    const std::string folder = localPath.substr(0, localPath.rfind('/'));
    const std::string& parent = removed.getLocalParent();
    // A folder known to tell letter case apart held both names: a twin gone
    // from it was removed there, which the scan sends. Known from a look
    // the step made there, or from the folder's disk (an ordinary Linux
    // disk tells case apart in every folder but a casefolded one), which
    // tells also where nothing is left to look at.
    auto tellsCaseApart = [&] { return stepFolderNames && stepFolderNames->looksProveNamesIn(folder); };
    if (tellsCaseApart())
        return true;
    auto rule = seen.diskTellsCaseApart.find(parent);
    if (rule == seen.diskTellsCaseApart.end()) {
        const FolderPlace at = syncArea.place(removed.getLocalFullPath());
        const bool tells =
            at.reached() && FolderNames::caseRuleOfDisk(at.folder()) == FolderNames::CaseRule::TellsApart;
        rule = seen.diskTellsCaseApart.emplace(parent, tells).first;
    }
    if (rule->second)
        return true;
    auto gathered = seen.byFolder.find(parent);
    if (gathered == seen.byFolder.end()) {
        std::vector<FSSyncRecordPtr> records;
        if (!db->getFSChildren(parent, records)) {
            placementError("FS Cannot read the records beside " + removed.getLocalFullPath() +
                           " to keep its case twins on the server");
            return false;
        }
        CaseTwinRecords files;
        for (const FSSyncRecordPtr& stored : records)
            if (stored->getType() == FSTypeFile && stored->getFlags() != "SKIP")
                files.add(stored);
        gathered = seen.byFolder.emplace(parent, std::move(files)).first;
    }
    for (const FSSyncRecordPtr& twin : gathered->second.twinsOf(removed.getName())) {
        const std::string serverPath = FSSyncDB::convertToLinuxPath(twin->getFullPath());
        std::string twinPath;
        // A change of this step's delta (placed or removed now), one asked
        // for already, and one the disk holds under its name need nothing.
        if (store.getDirtyRecords().count(twin->getId()) != 0 || seen.asked.count(serverPath) != 0 ||
            !localPathOf(*twin, twinPath) || nameExists(twinPath))
            continue;
        // That look may have shown the folder's rule.
        if (tellsCaseApart())
            return true;
        // Asked for already in this server version (the same removal applied
        // again after a save that failed, or a step killed after the
        // request): the server made a new version then, which comes down.
        const std::string version = TwinsAskedAgain::versionOf(*twin);
        if (twinsAskedAgain.askedAt(serverPath, version)) {
            log.debug("FS " + serverPath + ", the case twin of " + removed.getLocalFullPath() +
                      ", was asked for again in this version already");
            seen.asked.insert(serverPath);
            continue;
        }
        CommandAnswer answer = CommandAnswer::None;
        doRecheckRecord(serverPath, {}, &answer);
        if (answer == CommandAnswer::None) {
            placementError("FS Cannot ask the server to send again " + serverPath + ", the case twin of " +
                           removed.getLocalFullPath() + ": its removal waits");
            return false;
        }
        seen.asked.insert(serverPath);
        twinsAskedAgain.note(serverPath, version);
        if (answer == CommandAnswer::Done)
            log.warning("FS " + twin->getLocalFullPath() + " is not here under its name, and its case twin " +
                        removed.getLocalFullPath() + " went for the server's change: no removal made here, not "
                        "removed from the server, asked for again");
        else
            log.debug("FS The server no longer has " + serverPath + ", the case twin of " +
                      removed.getLocalFullPath());
    }
    return true;
}

bool FSWorker::canDeleteDirectory(const std::string& path) {
    std::string kept;
    if (junkOnlyFolder(path, kept))
        return true;
    if (!kept.empty())
        syncLog().debug("FS Cannot Delete Folder: " + path + " Found file : " + kept);
    return false;
}

bool FSWorker::junkOnlyFolder(const std::string& path, std::string& kept) {
    kept.clear();
    std::string name, folder;
    Nuvaro::Util::splitFolder(path, name, folder);
    const int parent = ::open(folder.empty() ? "." : folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0)
        return false;
    const bool junk = junkOnlyFolderAt(parent, name, belowSyncFolder(path), kept);
    ::close(parent);
    return junk;
}

bool FSWorker::junkOnlyFolderAt(int parentFd, const std::string& name, const std::string& relative,
                                std::string& kept) {
    kept.clear();
    const int fd = ::openat(parentFd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A listing that broke off judges nothing.
    std::vector<std::string> names;
    if (!folderNames(fd, names)) {
        ::close(fd);
        return false;
    }
    bool junk = true;
    for (const std::string& child : names) {
        struct stat childInfo;
        std::string inner;
        // A folder is judged by what it holds, never through a link.
        const std::string childRelative = relative.empty() ? child : relative + "/" + child;
        junk = ::fstatat(fd, child.c_str(), &childInfo, AT_SYMLINK_NOFOLLOW) == 0 &&
               (S_ISDIR(childInfo.st_mode) ? junkOnlyFolderAt(fd, child, childRelative, inner)
                                           : isClutterName(child) && (!NameRules::isConflictCopyName(child) ||
                                                                      olderCopyAsPlaced(childRelative, childInfo)));
        if (!junk) {
            kept = child;
            break;
        }
    }
    ::close(fd);
    return junk;
}

// ---- Local removals sent to the server ----

bool FSWorker::requestForChangesApproved(unsigned removed, unsigned updated, unsigned waiting) {
    Poco::Logger& log = syncLog();
    if (skipDeleteApproval)
        return true;
    // Edits are not what the gate is for: only removals and emptied files.
    (void)updated;
    const Poco::Int64 count = removed;
    const Poco::Int64 total = db->getTotalFSFiles();
    if (count <= 0 || total < 1) {
        heldBackCount = 0;
        return true;
    }
    const int percent =
        static_cast<int>(static_cast<double>(static_cast<float>(count) / static_cast<float>(total)) * 100.0);
    log.trace("requestForChangesApproved Percent Deleted: " + decimal(percent) +
              " Delete Approval Percent: " + decimal(deleteApprovalPct));
    if (percent < deleteApprovalPct) {
        heldBackCount = 0;
        return true;
    }

    const Poco::Clock now = monotonicNow(approvalClock);
    const bool approved = approval.consumeIf([&](int approvedCount, const Poco::Clock& approvedAt) {
        return approvedCount >= 1 && std::llabs(approvedCount - count) <= 9 &&
               (now - approvedAt) / Poco::Clock::resolution() <= 599;
    });
    if (approved) {
        heldBackCount = 0;
        return true;
    }

    postEvent(6, "", static_cast<int>(count));
    if (heldBackCount != count) {
        // Told once when the hold starts and again when its count changes:
        // in the log, the activity log and, whatever the log level, on the
        // console, where nobody is asked to approve.
        heldBackCount = count;
        const std::string stillSent =
            waiting == 0 ? std::string("new and changed files are still uploaded. ")
                         : decimal(waiting) + (waiting == 1 ? " new item waits" : " new items wait") +
                               " with them (in the place of a removed item: a file where a folder was, or a folder "
                               "where a file was), all other new and changed files are still uploaded. ";
        const std::string text = "Local deletions held back: " + decimal(count) + " of " + decimal(total) +
                                 " synced files (" + decimal(percent) + "%) were removed or emptied here, at or "
                                 "above the delete approval limit of " + decimal(deleteApprovalPct) +
                                 "%. They are not deleted on the server; " + stillSent +
                                 "If the deletions are intended, set the option skipdeleteapproval to 1 in "
                                 "syncclientconfig.xml and restart the client; otherwise restore the files.";
        log.warning(text);
        logActivity(FSActivity::TypeUploadFailure, text, syncPath, "");
        consoleNotice(text);
    }
    return false;
}

bool FSWorker::doDeleteFiles() {
    Poco::Logger& log = syncLog();
    log.trace("doDeleteFiles");
    try {
        boost::shared_ptr<NuvaroConnector> server = connector;
        // The folders removed on the server in this step, each with its
        // place in that order.
        std::map<std::string, std::size_t> removedFolders;
        if (!localChanges.empty()) {
            if (stop.load() || !server)
                return false;
            const std::string total = decimal(static_cast<Poco::Int64>(localChanges.size()));
            Poco::Int64 position = 0;
            for (const DataSyncRecordPtr& change : localChanges) {
                ++position;
                if (stop.load())
                    return false;
                FSSyncRecordPtr record = boost::dynamic_pointer_cast<FSSyncRecord>(change);
                if (!record || record->getIsDeleted() != 1)
                    continue;
                const std::string parent = FSSyncDB::convertToLinuxPath(record->getParent());
                const std::string fullPath = FSSyncDB::convertToLinuxPath(record->getFullPath());
                // Under a removed folder: the parent itself, or a folder on
                // its way by whole path components ("/a/foo" does not hold
                // "/a/foobar"); the first one removed is named.
                auto under = removedFolders.find(parent);
                for (std::string::size_type slash = parent.find('/'); slash != std::string::npos;
                     slash = parent.find('/', slash + 1)) {
                    const auto above = removedFolders.find(parent.substr(0, slash));
                    if (above != removedFolders.end() &&
                        (under == removedFolders.end() || above->second < under->second))
                        under = above;
                }
                if (under != removedFolders.end()) {
                    log.debug("FS Parent Folder Deleted for Item " + parent + " because parent was removed: " +
                              under->first + " skipping");
                    continue;
                }
                putSyncStatus("DEL: (" + decimal(position) + "/" + total + ") " + record->getName());
                if (server->deleteRemoteFile(parent, record->getName())) {
                    if (record->getType() == FSTypeFolder && !server->remoteFileExists(fullPath))
                        removedFolders.emplace(fullPath, removedFolders.size());
                    log.debug("FS Delete OK: " + syncPath + "/" + record->getLocalFullPath());
                } else if (server->remoteFileExists(fullPath)) {
                    log.error("FS Remote Delete FAILED: " + syncPath + "/" + record->getLocalFullPath());
                    log.error("Issued Recheck Record: " + parent);
                    doRecheckRecord(parent);
                }
            }
        }
        stepActivities.flush(db.get());
        db->activityDeleteAllErrors(FSActivity::TypeUploadFailure);
        postEvent(16, "", 0);
        return true;
    } catch (...) {
        log.error(exceptionLine("doDeleteFiles", ""));
        flags.loggedIn = false;
        return false;
    }
}

} // namespace Sync
} // namespace Nuvaro
