/*
 * Watches the quick edit root on its own thread and sweeps its child folders. Each sweep uploads
 * edited copies back to their server folder and removes folders whose copy is gone, whose edit
 * info is incomplete, or whose copy has been unchanged too long. run() builds a monitor that is
 * given the same queue it waits on. A change notification triggers a sweep after a pause, and so
 * do enough empty waits in a row. A sweep first collects removals (collectChanges, examineFolder,
 * uploadEditedCopy) and only then deletes them in removeFolders, which rechecks each copy.
 * stopEvent and thread.stopping() cut waits and sweeps short on shutdown.
 */
#include "FSWebEditWorker.h"

#include "DirChangeNotification.h"
#include "FSAppRunner.h"
#include "FSUtil.h"
#include "LocalLogin.h"
#include "NuvaroException.h"
#include "RequestText.h"
#include "SyncLog.h"
#include "UIEvent.h"

#include <Poco/AutoPtr.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/NumberFormatter.h>
#include <Poco/Timestamp.h>

#include <sys/stat.h>

namespace Nuvaro {
namespace Sync {

namespace {

// Casts the plain number to the UI event type; every call in this file passes 4.
void postEvent(int type, const std::string& text) {
    uiPostEvent(static_cast<uiEventType>(type), text, 0);
}

// lstat does not follow links, so a symbolic link to a folder counts as no folder and its target
// is never examined or removed.
bool isRealFolder(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// True for a dangling link as well, since lstat looks at the link itself.
bool exists(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// Whole minutes (toward zero) from a recorded UTC time value to now. The
// recorded value is the copy's own modification time, a wall-clock time of
// the disk, so its age is taken on the wall clock as well. A time that lies
// ahead (the clock was set back since) gives a negative age: the copy stays
// until it is old enough, never removed early.
long minutesSince(Poco::UInt64 utcTime) {
    Poco::Timestamp recorded = Poco::Timestamp::fromUtcTime(static_cast<Poco::Timestamp::UtcTimeVal>(utcTime));
    // Example: a time recorded 150 s ago gives 2; one 30 s ahead gives 0 by truncation, and one
    // further ahead gives a negative value.
    return static_cast<long>(recorded.elapsed() / (60 * Poco::Timestamp::resolution()));
}

} // namespace

FSWebEditWorker::FSWebEditWorker(const std::string& initText, const std::string& editPath, FSAppRunner* runner)
    : FSWebEditWorker(initText, editPath, runner, Intervals()) {}

FSWebEditWorker::FSWebEditWorker(const std::string& initText, const std::string& editPath, FSAppRunner* runner,
                                 const Intervals& intervals)
    : initText(initText),
      editPath(editPath),
      appRunner(runner),
      intervals(intervals),
      stopEvent(Poco::Event::EVENT_MANUALRESET),
      thread(queue) {}

// stopEvent is set before the thread is stopped, so a changePauseMs wait in run ends at once
// instead of running out.
FSWebEditWorker::~FSWebEditWorker() {
    stopEvent.set();
    thread.stop();
}

// Always reports success; the monitor and the root are set up later, in run on the worker thread.
bool FSWebEditWorker::startup() {
    syncLog().debug("Starting FSWebEditWorker Thread");
    thread.start(*this);
    return true;
}

bool FSWebEditWorker::shutdown() {
    syncLog().debug("Shutdown FSWebEditWorker Thread");
    stopEvent.set();
    thread.stop();
    syncLog().debug("FSWebEditWorker Thread exited");
    return true;
}

// Idle means a thread is blocked waiting on the queue, which is where run sits between
// notifications.
bool FSWebEditWorker::isIdle() {
    return queue.hasIdleThreads();
}

void FSWebEditWorker::run() {
    Poco::Logger& log = syncLog();
    log.trace("Starting FS Monitor");
    // The monitor can only watch a root that exists (a failure is logged).
    if (!editPath.empty())
        prepareQuickEditRoot(editPath);
    monitor.reset(new FSMonitorWebEdit(editPath, &queue, intervals.monitor));
    monitor->startup();
    thread.setReady();

    while (!thread.stopping()) {
        try {
            // Waits at most queueWaitMs; a null result means the wait ran out without a
            // notification.
            Poco::AutoPtr<Poco::Notification> taken(queue.waitDequeueNotification(intervals.queueWaitMs));
            if (thread.stopping())
                break;
            if (!taken) {
                // Example, idleWaits 3: the fourth empty wait in a row sweeps and the count starts
                // over. A change-triggered sweep leaves idleCount as it is.
                if (++idleCount > intervals.idleWaits) {
                    doProcessChange();
                    idleCount = 0;
                }
            } else if (dynamic_cast<DirChangeNotification*>(taken.get())) {
                // Gives the editor time to finish saving; shutdown cuts it short.
                if (stopEvent.tryWait(intervals.changePauseMs))
                    break;
                log.trace("********* Checking WebEDIT Folders *********");
                doProcessChange();
            }
        } catch (...) {
            // Only logged, so one failed sweep does not end the thread.
            log.error(RequestText::exceptionLine("run", ""));
        }
    }
    monitor->shutdown();
    monitor.reset();
}

// A stop during collection skips removal, so a partly collected list is never acted on.
void FSWebEditWorker::doProcessChange() {
    std::vector<DelInfo> removals;
    collectChanges(removals);
    if (!thread.stopping())
        removeFolders(removals);
}

// A root that is no folder or cannot be listed ends the sweep with a trace line; the exception
// thrown here is caught just below.
void FSWebEditWorker::collectChanges(std::vector<DelInfo>& removals) {
    std::vector<std::string> children;
    try {
        Poco::File root(editPath);
        if (!root.isDirectory())
            throw Nuvaro::Exception("Not a directory: " + editPath);
        root.list(children);
    } catch (...) {
        syncLog().trace("Error listing children for Path : " + editPath);
        return;
    }
    for (const std::string& child : children) {
        if (thread.stopping())
            return;
        examineFolder(child, removals);
    }
}

// Folders without a readable edit info or a quick edit name are left alone. Only those with
// complete info, an existing copy and a matching checksum can wait for their age.
void FSWebEditWorker::examineFolder(const std::string& child, std::vector<DelInfo>& removals) {
    Poco::Logger& log = syncLog();
    const std::string folder = editPath + "/" + child;
    if (!isRealFolder(folder))
        return;
    Nuvaro::Data::VariantRow record;
    if (!record.read(folder + "/" + kEditInfoName)) {
        log.trace("Error reading edit info in path : " + child);
        return;
    }
    const std::string name = record.getField("name").getString();
    if (!record.hasField("name") || !isQuickEditName(name)) {
        log.trace("Missing name in editinfo : " + child);
        return;
    }
    if (!record.hasField("path") || !record.hasField("size") || !record.hasField("checksum") ||
        !record.hasField("modified")) {
        // An empty checksum marks an entry whose removal skips the change recheck in
        // removeFolders.
        removals.push_back(DelInfo{child, name, std::string()});
        return;
    }
    const std::string copy = folder + "/" + name;
    try {
        if (!exists(copy)) {
            log.trace("File Doesn't Exist Exception  : " + copy);
            removals.push_back(DelInfo{child, name, std::string()});
            return;
        }
        CopyState state;
        if (!readCopyState(copy, state)) {
            log.error("Cannot read the quick edit file, trying again at the next check : " + copy);
            return;
        }
        const std::string recorded = record.getField("checksum").getString();
        if (state.checksum != recorded) {
            // A checksum differing from the recorded one means the copy was edited since the last
            // upload.
            uploadEditedCopy(child, record, copy, state);
            return;
        }
        long age = minutesSince(record.getField("modified").getUInt64());
        // Example, maxUnchangedMinutes 60: an age of 60 stays, while 61 is queued for removal.
        if (age > intervals.maxUnchangedMinutes) {
            log.trace("Adding to Delete List for : " + copy + " Last Changed: " + Poco::NumberFormatter::format(age));
            // The recorded checksum travels with the entry so that removeFolders can tell whether
            // the copy changed in between.
            removals.push_back(DelInfo{child, name, recorded});
        } else {
            log.trace("No Checksum Change Detected, Skipping : " + copy);
        }
    } catch (...) {
        // The copy may hold the user's only edit: it stays, and the next
        // sweep tries again.
        log.error("Unexpected Exception  : " + copy + " " + RequestText::exceptionText());
    }
}

void FSWebEditWorker::uploadEditedCopy(const std::string& child, Nuvaro::Data::VariantRow& record,
                                       const std::string& copy, const CopyState& state) {
    Poco::Logger& log = syncLog();
    // Thrown rather than returned: examineFolder's catch logs it, and the copy stays for the next
    // sweep.
    if (!appRunner)
        throw Nuvaro::Exception("No application runner for the upload");
    const std::string serverFolder = record.getField("path").getString();
    const std::string name = record.getField("name").getString();
    std::unique_ptr<Nuvaro::NuvaroConnector> connector = LocalLogin::connect(*appRunner, "Quick Edit");
    if (!connector->isAuthenticated()) {
        // The local trace line and UI event are added only when reportRefusedLogin returns false.
        if (!LocalLogin::reportRefusedLogin(*connector, "Authentication Failed or bad 2FA code or Dev Code Invalid")) {
            log.trace("Failed Login to save file back : " + serverFolder + " from " + copy);
            postEvent(4, "Failed Login to save edited file");
        }
        return;
    }
    std::string error;
    if (!connector->uploadFile(serverFolder, copy, error, "explorer", -1)) {
        log.trace("You do not have permission to write to this file on the network. Please check with your system "
                  "administrator. Error saving file upload in path : " +
                  serverFolder + " from " + copy);
        log.error("Quick edit upload failed: " + error);
        postEvent(4, name + " error saving to cloud");
        return;
    }
    log.trace("Uploaded File OK: " + serverFolder + " from " + copy);
    // The new state is recorded only after a successful upload; a failed upload leaves the
    // checksums differing, so the next sweep tries again.
    putCopyState(record, state);
    // If the edit info cannot be written, the old checksum stays and the next sweep uploads the
    // same copy again.
    if (record.write(editPath + "/" + child + "/" + kEditInfoName)) {
        postEvent(4, name + " saved to cloud");
    } else {
        log.trace("Error saving edit info in path : " + child);
        postEvent(4, name + " error saving edit info");
    }
}

void FSWebEditWorker::removeFolders(const std::vector<DelInfo>& removals) {
    Poco::Logger& log = syncLog();
    for (const DelInfo& entry : removals) {
        const std::string folder = editPath + "/" + entry.folder;
        const std::string copy = folder + "/" + entry.file;
        CopyState now;
        // Example: collected with checksum A, the copy now reads B, so it is kept. An empty
        // checksum or an unreadable copy skips this check, and the folder goes.
        if (!entry.checksum.empty() && readCopyState(copy, now) && now.checksum != entry.checksum) {
            log.trace("Quick edit file changed meanwhile, kept : " + copy);
            continue;
        }
        if (exists(copy)) {
            try {
                Poco::File(copy).remove();
                log.trace("[*****] Removed Quick Edit File : " + copy);
            } catch (...) {
                log.trace("Failed Deleting, Skipping : " + copy);
                // A copy that cannot be removed keeps its folder as well.
                continue;
            }
        }
        // The wipe's result only chooses the log line; a failed folder is met again at a later
        // sweep.
        if (greedyRecursiveWipe(folder))
            log.trace("[*****] Removed Quick Edit Folder : " + folder);
        else
            log.trace("Failed Deleting Quick Edit Folder, Skipping : " + folder);
    }
}

} // namespace Sync
} // namespace Nuvaro
