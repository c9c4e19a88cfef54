// FSWorker: cleaning of the local copies of folders that are no longer
// shared, of the temporary files of interrupted replacements, and the
// restart of the folder scan. What is removed is removed in its folder
// reached from the sync folder down without following a link at that moment
// (SyncFolderArea): a link is never entered.

#include "FSWorker.h"

#include "CloudPath.h"
#include "FSUtil.h"
#include "NameRules.h"
#include "NuvaroUtil.h"
#include "SyncLog.h"
#include "WorkerHelpers.h"

#include <Poco/Logger.h>
#include <Poco/ThreadPool.h>

#include <fcntl.h>
#include <sys/stat.h>

namespace Nuvaro {
namespace Sync {

namespace {

using NameRules::nfc;

} // namespace

void FSWorker::removeLeftoverReplacements() {
    Poco::Logger& log = syncLog();
    // Folders relative to the sync folder; "" is the sync folder itself.
    std::vector<std::string> pending{""};
    while (!pending.empty() && !stop.load()) {
        const std::string folder = pending.back();
        pending.pop_back();
        const FolderPlace at = syncArea.folder(folder);
        std::vector<std::string> names;
        if (!at.list(names))
            continue;
        for (const std::string& name : names) {
            const std::string relative = folder.empty() ? name : folder + "/" + name;
            struct stat status;
            if (::fstatat(at.folder(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            if (S_ISDIR(status.st_mode)) {
                pending.push_back(relative);
                continue;
            }
            if (!S_ISREG(status.st_mode) || !Nuvaro::Util::isReplacementTemporaryName(name) ||
                !db || db->getFSSyncRecordFromLocalFullPath(relative))
                continue;
            if (::unlinkat(at.folder(), name.c_str(), 0) == 0)
                log.information("Removed the temporary file of an interrupted replacement: " +
                                syncArea.pathOf(relative));
        }
    }
}

void FSWorker::cleanOldSyncFolders() {
    cleanShared("Shared with Me");
    cleanShared("Team Folders");
}

// A worked example: the server still lists "/SHARED/teamacct/plans", whose
// local path is "<sync>/Team Folders/plans". Under "<sync>/Team Folders",
// "plans" equals it and is kept; so is "plans/q1", which lies inside it,
// while "old" and "plans-2017" are wiped. Under a still-shared
// "<sync>/Shared with Me/bob/proj", "bob" lies above it and is kept, and
// below "bob" only "proj" is.
void FSWorker::cleanShared(const std::string& rootName) {
    Poco::Logger& log = Poco::Logger::get("Sync");
    std::vector<std::string> folders;
    db->getSyncFolders(folders);
    const std::string root = monitorPath + "/" + rootName;

    std::vector<std::string> protectedPaths;
    for (const std::string& folder : folders) {
        if (folder.compare(0, 8, "/SHARED/") != 0)
            continue;
        std::string local = CloudPath::translateToLocalPath(setting("profile"), folder, setting("networkfoldername"),
                                                            setting("teamfoldername"),
                                                            setting("teamfolderaccount"), true);
        if (!local.empty())
            protectedPaths.push_back(nfc(monitorPath + "/" + local));
    }
    auto isProtected = [&protectedPaths](const std::string& candidate) {
        std::string name = nfc(candidate);
        for (const std::string& kept : protectedPaths)
            if (atOrBelow(name, kept) || atOrBelow(kept, name))
                return true;
        return false;
    };
    // Wipes an unprotected folder (the entry `name` of the folder `at`);
    // files and links stay.
    auto clean = [&log](const FolderPlace& at, const std::string& name, const std::string& candidate) {
        struct stat status;
        if (::fstatat(at.folder(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
            return;
        if (S_ISREG(status.st_mode)) {
            log.trace("Skipping Clean of single file for remove unshared option: " + candidate);
        } else if (S_ISDIR(status.st_mode)) {
            log.trace("Cleaning unwanted Folder for remove unshared option: " + candidate);
            removeFolderAt(at.folder(), name);
        } else {
            log.trace("Skipping Clean of link for remove unshared option: " + candidate);
        }
    };

    // The root and each protected folder are listed and cleaned in the
    // folder reached without a link (none: nothing to clean).
    std::vector<std::string> keptFolders;
    {
        const FolderPlace at = syncArea.folder(rootName);
        std::vector<std::string> names;
        at.list(names);
        for (const std::string& name : names) {
            std::string candidate = root + "/" + name;
            if (isProtected(candidate))
                keptFolders.push_back(name);
            else
                clean(at, name, candidate);
        }
    }
    for (const std::string& kept : keptFolders) {
        const FolderPlace at = syncArea.folder(rootName + "/" + kept);
        if (!at.reached())
            return;
        std::vector<std::string> names;
        at.list(names);
        for (const std::string& name : names) {
            std::string candidate = root + "/" + kept + "/" + name;
            if (!isProtected(candidate))
                clean(at, name, candidate);
        }
    }
}

void FSWorker::restartFolderCheckActivity() {
    if (!flags.serverOk.load())
        return;
    discardFolderCheck();
    putSyncStatus("Checking changes in Sync Folder...");
    folderCheck.reset(new FolderCacheActivity(syncPath, db, hostname, friendlyName, setting("os"),
                                              setting("profile"), setting("networkfoldername"),
                                              setting("teamfoldername"), setting("teamfolderaccount"),
                                              checkModTime, settings, stop));
    folderCheck->setStartDelay(intervals.scanStartDelayMs);
    folderCheck->activity().start(Poco::ThreadPool::defaultPool());
    flags.rescanRequested = false;
    lastScan.update();
}

} // namespace Sync
} // namespace Nuvaro
