// FolderCacheActivity: construction, results, the two record indexes and the
// scan itself (run). The checks of one folder's items are in
// FolderCacheActivity_Items.cpp.

#include "FolderCacheActivity.h"

#include "CloudPath.h"
#include "FSActivity.h"
#include "FSUtil.h"
#include "FolderNames.h"
#include "NameRules.h"
#include "NuvaroException.h"
#include "NuvaroUtil.h"
#include "ScanLog.h"
#include "UIEvent.h"
#include "nuvarocbfs_Defs.h"

#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/NumberFormatter.h>
#include <Poco/String.h>
#include <Poco/StringTokenizer.h>
#include <Poco/Thread.h>
#include <Poco/Clock.h>
#include <Poco/Timespan.h>

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace Nuvaro {
namespace Sync {

namespace {

uiEventType uiEvent(int number) {
    return static_cast<uiEventType>(number);
}

std::string number(Poco::Int64 value) {
    return Poco::NumberFormatter::format(value);
}

// Whole seconds since `since` on `clock`, for the timing lines.
std::string secondsSince(const Poco::Clock& since, const MonotonicNow& clock) {
    return number(monotonicSince(since, clock) / Poco::Timespan::SECONDS);
}

// Runs the scan at the lowest priority and gives the pool thread its old
// priority back afterwards, as later jobs on the same thread expect.
class LowestPriority {
public:
    LowestPriority() : m_thread(Poco::Thread::current()), m_previous(Poco::Thread::PRIO_NORMAL) {
        if (!m_thread)
            return;
        m_previous = m_thread->getPriority();
        try {
            m_thread->setPriority(Poco::Thread::PRIO_LOWEST);
        } catch (...) {
            // Reported below: the scan runs at the priority it has.
        }
        if (m_thread->getPriority() != Poco::Thread::PRIO_LOWEST)
            scanLog().trace("FCA: failed to change thread priority ");
    }
    ~LowestPriority() {
        try {
            if (m_thread)
                m_thread->setPriority(m_previous);
        } catch (...) {
        }
    }

private:
    Poco::Thread* m_thread;
    Poco::Thread::Priority m_previous;
};

// The NFC names a folder holds now, for the vanished-item test; false when
// the folder cannot be listed.
bool listNFCNames(const std::string& folder, std::unordered_set<std::string>& names) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return false;
    while (struct dirent* found = ::readdir(dir)) {
        std::string name;
        if (Nuvaro::Util::toNFC(found->d_name, name))
            names.insert(name);
    }
    ::closedir(dir);
    return true;
}

} // namespace

bool checkIfPathIsEmpty(const std::string& path) {
    try {
        Poco::File folder(path);
        if (!folder.exists())
            return true;
        std::vector<std::string> names;
        folder.list(names);
        return names.empty();
    } catch (...) {
        return true;
    }
}

FolderCacheActivity::FolderCacheActivity(const std::string& syncFolderPath, boost::shared_ptr<FSSyncDB>& db,
                                         const std::string& hostName, const std::string& friendlyName,
                                         const std::string& osName, const std::string& profile,
                                         const std::string& networkFolderName, const std::string& teamFolderName,
                                         const std::string& teamFolderAccount, bool checkModTime,
                                         Settings& settings, const std::atomic<bool>& quit)
    : m_activity(this, &FolderCacheActivity::run),
      m_dirCount(0),
      m_syncFolderPath(syncFolderPath),
      m_db(db),
      m_hostName(hostName),
      m_friendlyName(friendlyName),
      m_changesLimited(false),
      m_osName(osName),
      m_profile(profile),
      m_networkFolderName(networkFolderName),
      m_teamFolderName(teamFolderName),
      m_teamFolderAccount(teamFolderAccount),
      m_checkModTime(checkModTime),
      m_conflictCount(0),
      m_settings(settings),
      m_quit(quit),
      m_startDelayMs(DEFAULT_START_DELAY_MS) {}

FolderCacheActivity::~FolderCacheActivity() {
    try {
        if (m_activity.isRunning()) {
            m_activity.stop();
            m_activity.wait();
        }
    } catch (...) {
    }
}

void FolderCacheActivity::getChangeList(ChangeList& out) const {
    out.insert(out.end(), m_changeList.begin(), m_changeList.end());
}

bool FolderCacheActivity::stopRequested() const {
    return m_activity.isStopped() || m_quit.load(std::memory_order_acquire);
}

// ---- Settings and indexes ----

void FolderCacheActivity::readSettings() {
    const std::map<std::string, std::string>* values = m_settings.empty() ? nullptr : m_settings[0].get();
    auto setting = [values](const std::string& key) {
        if (!values)
            return std::string();
        auto found = values->find(key);
        return found == values->end() ? std::string() : found->second;
    };

    m_uploadRestrictions = Poco::toLower(setting("uploadrestrictions"));
    m_uploadRestrictionExtensions.clear();
    if (!m_uploadRestrictions.empty()) {
        Poco::StringTokenizer tokens(m_uploadRestrictions, "|");
        for (const std::string& token : tokens)
            if (!token.empty())
                m_uploadRestrictionExtensions.push_back(token);
    }
    m_skipPattern = setting("skipregex");
    m_skipInUseCheck = setting("skipinusecheck");
    m_disableDotDot = setting(Nuvaro::DISABLEDOTDOT);

    m_skipRegex.reset();
    if (!m_skipPattern.empty()) {
        try {
            m_skipRegex.reset(new Poco::RegularExpression(
                m_skipPattern, Poco::RegularExpression::RE_CASELESS | Poco::RegularExpression::RE_UTF8, true));
        } catch (const Poco::Exception& e) {
            scanLog().error("FCA: Invalid skip pattern, scanning without it: " + m_skipPattern + " : " +
                            e.displayText());
        }
    }

    std::map<std::string, std::string> checks{{"checkmodtime", setting("checkmodtime")},
                                              {"checkcrc", setting("checkcrc")}};
    m_checkSettings.assign(1, Nuvaro::Record(new std::map<std::string, std::string>(checks)));
    m_checksumsOn = setting("checkcrc") == "1";
    m_recordModText = setting("checkmodtime") == "1";
}

void FolderCacheActivity::loadCache(const StorePtr& store) {
    m_pathIndex.clear();
    m_parentIndex.clear();
    m_nfcNamesByParent.clear();
    m_pathIndex.reserve(store->size());
    for (const auto& entry : store->getRecords()) {
        FSSyncRecordPtr record = boost::dynamic_pointer_cast<FSSyncRecord>(entry.second);
        if (!record || record->getFlags() == "SKIP")
            continue;
        m_pathIndex.emplace(std::string_view(record->getLocalFullPath()), record);
        if (record->getIsDeleted() != 1)
            m_parentIndex[record->getLocalParent()].push_back(record);
    }
}

FSSyncRecordPtr FolderCacheActivity::getRecordforFullPath(const StorePtr& /*store*/, const std::string& path) {
    auto found = m_pathIndex.find(path);
    if (found == m_pathIndex.end())
        return FSSyncRecordPtr();
    // The indexed object is the store's record of its identity (see the
    // indexes in the header).
    const FSSyncRecordPtr& record = found->second;
    if (record->getLocalFullPath() != path)
        return FSSyncRecordPtr();
    return record;
}

void FolderCacheActivity::getChildrenRecordsforParent(const StorePtr& /*store*/, const std::string& parent,
                                                      std::vector<FSSyncRecordPtr>& out) {
    auto found = m_parentIndex.find(parent);
    if (found == m_parentIndex.end())
        return;
    for (const FSSyncRecordPtr& record : found->second)
        if (record->getIsDeleted() != 1 && record->getLocalParent() == parent)
            out.push_back(record);
}

void FolderCacheActivity::indexNewRecord(const FSSyncRecordPtr& record) {
    m_parentIndex[record->getLocalParent()].push_back(record);
    // A key is a view of its own value's path, so a replaced value takes
    // its key with it.
    m_pathIndex.erase(record->getLocalFullPath());
    m_pathIndex.emplace(std::string_view(record->getLocalFullPath()), record);
    auto names = m_nfcNamesByParent.find(record->getLocalParent());
    std::string name;
    if (names != m_nfcNamesByParent.end() && Nuvaro::Util::toNFC(record->getName(), name))
        names->second.insert(name);
}

std::string FolderCacheActivity::remotePath(const std::string& localPath) const {
    return CloudPath::translateToRemotePath(m_profile, FSSyncDB::convertToStdPath(localPath), m_networkFolderName,
                                            m_teamFolderName, m_teamFolderAccount, false);
}

// ---- The scan ----

void FolderCacheActivity::run() {
    Poco::Logger& log = scanLog();
    struct ReleaseOnExit {
        FolderCacheActivity* scan;
        ~ReleaseOnExit() { scan->releaseWorkingState(); }
    } release{this};
    try {
        readSettings();
        LowestPriority priority;
        m_db->activityDeleteAllErrors(FSActivity::TypeSkippedLocal);

        std::vector<std::string> syncFolders;
        if (!m_db->getSyncFolders(syncFolders)) {
            log.error("FCA: Cannot read the sync folder list, Quitting Activity ");
            return;
        }
        if (!checkTopLevelFolders(syncFolders)) {
            log.trace("FC: Top Level Path doesn't exist: Quitting Activity ");
            return;
        }
        if (!pauseBeforeScan()) {
            log.trace("FC: Quitting Activity ");
            return;
        }

        Poco::Clock stepStart = monotonicNow(m_clock);
        uiPostEvent(uiEvent(10), "Scanning Directories", 100);
        m_tree.setStopCheck([this] { return stopRequested(); });
        m_tree.initFromPath(m_syncFolderPath, m_disableDotDot == "1");
        uiPostEvent(uiEvent(13), "Scanning Directories", 100);
        if (stopRequested()) {
            log.trace("FC: Quitting Activity ");
            return;
        }
        log.trace("FCA: Scan complete   ... " + number(static_cast<Poco::Int64>(m_tree.folders.size())) +
                  " folders " + number(m_tree.fileCount) + " files. Took " + secondsSince(stepStart, m_clock) + " secs");
        stepStart = monotonicNow(m_clock);
        log.trace("FCA: Starting to load from DB");

        StorePtr store(new Nuvaro::DataSync::DataSyncStore());
        bool loaded = m_db->getDataStore("", m_hostName, *store, m_quit);
        if (stopRequested()) {
            log.trace("FC: Quitting Activity ");
            return;
        }
        if (!loaded) {
            // A partial store would make every missing record look like a
            // new item: scan again later instead.
            log.error("FCA: DB Store Load failed, Quitting Activity ");
            return;
        }
        log.trace("FCA: DB Store Load complete. Took " + secondsSince(stepStart, m_clock) + " secs");
        stepStart = monotonicNow(m_clock);
        loadCache(store);
        log.trace("FCA: LoadCache complete. Took " + secondsSince(stepStart, m_clock) + " secs");

        walkFolders(store, syncFolders);
        collectResults(store);
        m_walkedWholeTree = !stopRequested();
        return;
    } catch (const Poco::Exception& e) {
        log.error("runException caught : " + e.displayText());
    } catch (const Nuvaro::Exception& e) {
        log.error("runException caught : " + e.message());
    } catch (const std::exception& e) {
        log.error(std::string("runException caught : ") + e.what());
    } catch (...) {
        log.error("runUnknown Exception caught : ");
    }
    log.trace("FCA: Ending Activity ");
}

bool FolderCacheActivity::checkTopLevelFolders(const std::vector<std::string>& syncFolders) {
    bool anyMissing = false;
    for (const std::string& folder : syncFolders) {
        const std::string local = CloudPath::convertToNativePath(CloudPath::translateToLocalPath(
            m_profile, folder, m_networkFolderName, m_teamFolderName, m_teamFolderAccount, true));
        const std::string top = m_syncFolderPath + "/" + local;
        bool exists = true;
        try {
            exists = Poco::File(top).exists();
        } catch (...) {
            // An error is no proof that the folder is gone.
        }
        if (exists)
            continue;
        scanLog().trace("FC: Top Level Path doesn't exist: " + top + " Cleaning Database Entries");
        try {
            // The folder's records go; the next pass fetches it from the
            // server again as a new sync folder.
            Nuvaro::DataSync::DataSyncStore unused;
            m_db->deleteDataStore(folder, unused);
        } catch (...) {
        }
        anyMissing = true;
    }
    return !anyMissing;
}

bool FolderCacheActivity::pauseBeforeScan() {
    const Poco::Clock start = monotonicNow(m_clock);
    const Poco::Clock::ClockDiff delay = static_cast<Poco::Clock::ClockDiff>(m_startDelayMs) * 1000;
    while (!stopRequested()) {
        const Poco::Clock::ClockDiff left = delay - monotonicSince(start, m_clock);
        if (left <= 0)
            return true;
        Poco::Thread::sleep(static_cast<long>(std::min<Poco::Clock::ClockDiff>(left / 1000 + 1, 50)));
    }
    return false;
}

void FolderCacheActivity::walkFolders(const StorePtr& store, const std::vector<std::string>& syncFolders) {
    Poco::Logger& log = scanLog();
    const int folderCount = static_cast<int>(m_tree.folders.size());
    uiPostEvent(uiEvent(10), "Checking for Changes", folderCount);
    int counter = 0;
    for (auto& item : m_tree.folders) {
        if (stopRequested()) {
            log.trace("FC: Quitting Activity ");
            break;
        }
        ++counter;
        boost::shared_ptr<FSChildren>& children = item.second;
        FolderData& folder = children->folder;
        if (!folderTakesPart(folder))
            continue;
        if (counter % 100 == 0)
            log.trace("FCA: Processing children for " + number(counter) + " folder(s)");
        if (counter % 10 == 0)
            uiPostEvent(uiEvent(11), "", counter);

        if (!folder.name.empty() && !getRecordforFullPath(store, folder.relativePath) &&
            !addNewFolderRecord(store, folder, syncFolders))
            continue;
        if (folder.relativePath.empty())
            continue;  // items directly in the sync root are never synchronised
        ++m_dirCount;
        // The folder's records live at the load come first in the parent
        // index; processChildren appends those it makes live.
        const auto indexed = m_parentIndex.find(folder.relativePath);
        const std::size_t loaded = indexed == m_parentIndex.end() ? 0 : indexed->second.size();
        processChildren(store, children, folder);
        if (m_tree.unlistedFolders.count(folder.fullPath) == 0)
            markVanishedItems(store, *children, folder, loaded);
    }
}

bool FolderCacheActivity::folderTakesPart(const FolderData& folder) {
    if (!folder.relativePath.empty() && (m_excludedFolders.count(folder.relativePath) != 0 ||
                                         m_excludedFolders.count(folder.parentPath) != 0)) {
        scanLog().trace("FCA: Skipping folder inside a skipped folder: " + folder.relativePath);
        m_excludedFolders.insert(folder.relativePath);
        return false;
    }
    if (m_skipRegex && NameRules::matchesAnywhere(*m_skipRegex, folder.name)) {
        scanLog().trace("FCA: Skipping Matched SKIP Regex for Directory: " + folder.relativePath);
        // Below the top level the whole subtree stays out; the top-level
        // folders are fixed roots, so only their own items are left out.
        if (!folder.parentPath.empty())
            m_excludedFolders.insert(folder.relativePath);
        return false;
    }
    return true;
}

bool FolderCacheActivity::addNewFolderRecord(const StorePtr& store, const FolderData& folder,
                                             const std::vector<std::string>& syncFolders) {
    Poco::Logger& log = scanLog();
    const std::string remote = remotePath(folder.relativePath);
    if (remote.empty()) {
        log.trace("FCA: Ignoring not realtime sync path: " + folder.relativePath);
        return false;
    }
    // The folder must be a configured sync folder or lie inside one: a whole
    // path component must match ("/SHARED/o/projX" is not in "/SHARED/o/proj").
    auto inside = [&remote](const std::string& syncFolder) {
        if (syncFolder.empty() || remote.compare(0, syncFolder.size(), syncFolder) != 0)
            return false;
        return remote.size() == syncFolder.size() || remote[syncFolder.size()] == '/' || syncFolder.back() == '/';
    };
    if (std::none_of(syncFolders.begin(), syncFolders.end(), inside)) {
        log.trace("FCA: Ignore Path not in sync folder list: " + folder.relativePath);
        return false;
    }
    if (checkIfUTF8PathExists(store, folder.parentPath, folder.name)) {
        m_excludedFolders.insert(folder.relativePath);
        return false;
    }
    FSSyncRecordPtr record(new FSSyncRecord(newRecordId(store, folder.relativePath, FSTypeFolder), FSTypeFolder,
                                            folder.name, remotePath(folder.parentPath), remote, 0, 0, "", "",
                                            m_friendlyName, "", folder.parentPath, folder.relativePath));
    store->addNewRecord(record);
    indexNewRecord(record);
    return true;
}

void FolderCacheActivity::markVanishedItems(const StorePtr& store, FSChildren& children, const FolderData& folder,
                                            std::size_t loaded) {
    std::vector<FSSyncRecordPtr> records;
    getChildrenRecordsforParent(store, folder.relativePath, records);

    // The folder is listed again (once) to see names the tree picture holds
    // in another form or left out; a folder that cannot be listed now keeps
    // every record.
    bool listed = false;
    bool listable = false;
    std::unordered_set<std::string> onDisk;
    auto existsOnDisk = [&](const FSSyncRecord& record) {
        const std::string& path = record.getLocalFullPath();
        std::string::size_type slash = path.rfind('/');
        if (slash == std::string::npos || path.compare(0, slash, folder.relativePath) != 0 ||
            slash != folder.relativePath.size())
            return caseSensitivePathExists(m_syncFolderPath, path);
        if (!listed) {
            listed = true;
            listable = listNFCNames(folder.fullPath, onDisk);
        }
        std::string name;
        return !listable || !Nuvaro::Util::toNFC(path.substr(slash + 1), name) || onDisk.count(name) != 0;
    };

    // Gathered at the folder's first vanished file, and only then: its
    // records' names as loaded, case-folded, and whether the folder tells
    // letter case apart (asked at most once).
    bool gathered = false;
    CaseTwinRecords loadedTwins;
    std::optional<bool> caseRule;
    auto folderTellsCaseApart = [&] {
        if (!caseRule)
            caseRule = tellsCaseApart(folder, children);
        return *caseRule;
    };
    auto twinsOf = [&](const FSSyncRecord& record) {
        if (!gathered) {
            loadedTwins = loadedCaseTwinRecords(folder.relativePath, loaded);
            gathered = true;
        }
        return loadedTwins.twinsOf(record.getName());
    };

    for (const FSSyncRecordPtr& record : records) {
        if (record->getFlags() == "SKIP" || children.children.count(record->getName()) != 0)
            continue;
        bool exists = true;
        try {
            exists = existsOnDisk(*record);
        } catch (...) {
        }
        if (exists) {
            scanLog().trace("FCA: Record Not Found, but Actual File Exists, ignoring : " + record->getLocalFullPath());
            continue;
        }
        if (record->getType() == FSTypeFile) {
            const std::vector<FSSyncRecordPtr> twins = twinsOf(*record);
            if (!twins.empty() && keptBesideCaseTwins(*record, twins, children, folderTellsCaseApart))
                continue;
            if (serverVersionLiesBeside(*record, children))
                continue;
        }
        if (record->getType() == FSTypeFolder)
            markVanishedFolder(store, record);
        else if (record->getType() == FSTypeFile)
            markDeleted(store, record);
    }
}

std::vector<FSSyncRecordPtr> FolderCacheActivity::storedAtAndBelow(const FSSyncRecord& folder) {
    std::vector<FSSyncRecordPtr> all;
    if (!m_db->getFSAllChildren(folder.getLocalFullPath(), all) || all.empty())
        throw Nuvaro::Exception("no stored record for the vanished folder " + folder.getLocalFullPath());
    return all;
}

void FolderCacheActivity::markVanishedFolder(const StorePtr& store, const FSSyncRecordPtr& folder) {
    const std::vector<FSSyncRecordPtr> all = storedAtAndBelow(*folder);
    const std::set<std::string> kept = keptWithStandIns(store, folder->getLocalFullPath(), all);
    for (const FSSyncRecordPtr& below : all)
        if (kept.count(below->getLocalFullPath()) == 0)
            markDeleted(store, below);
}

std::set<std::string> FolderCacheActivity::keptWithStandIns(const StorePtr& store, const std::string& folder,
                                                            const std::vector<FSSyncRecordPtr>& records) {
    // The live file records below the folder, and by folder, to find case
    // twins.
    std::vector<FSSyncRecordPtr> files;
    std::map<std::string, CaseTwinRecords> byFolder;
    for (const FSSyncRecordPtr& record : records) {
        const Nuvaro::DataSync::DataSyncRecordPtr held = store->getRecord(record->getId());
        if (record->getType() != FSTypeFile || record->getFlags() == "SKIP" || !held || held->getIsDeleted() == 1)
            continue;
        files.push_back(record);
        byFolder[record->getLocalParent()].add(record);
    }

    std::set<std::string> kept;
    for (const FSSyncRecordPtr& record : files) {
        if (byFolder[record->getLocalParent()].twinsOf(record->getName()).empty())
            continue;
        const std::string copy = standInElsewhere(record->getName());
        if (copy.empty())
            continue;
        scanLog().warning("FCA: " + record->getLocalFullPath() + " lay here only as the conflict copy " + copy +
                          " beside its twin in letter case, which went with its folder: not removed from the "
                          "server, asked for again");
        m_serverFilesToAskAgain.insert(record->getFullPath());
        // The record stays live, and so do the folders on its way: the
        // server keeps them, and the file comes down under its name again.
        for (std::string path = record->getLocalFullPath(); !path.empty();) {
            kept.insert(path);
            const std::string::size_type slash = path.rfind('/');
            if (slash == std::string::npos || path == folder)
                break;
            path = path.substr(0, slash);
        }
    }
    return kept;
}

std::string FolderCacheActivity::standInElsewhere(const std::string& name) {
    for (const auto& listed : m_tree.folders) {
        const FSChildren& children = *listed.second;
        // Beside its own name a copy is an ordinary conflict copy: the file
        // itself went along under its name.
        if (children.children.count(name) != 0)
            continue;
        if (const FSEntry* copy = conflictCopyOf(name, children))
            return listed.first + "/" + copy->name;
    }
    return std::string();
}

CaseTwinRecords FolderCacheActivity::loadedCaseTwinRecords(const std::string& parent, std::size_t loaded) const {
    CaseTwinRecords gathered;
    const auto found = m_parentIndex.find(parent);
    if (found == m_parentIndex.end())
        return gathered;
    const std::vector<FSSyncRecordPtr>& records = found->second;
    for (std::size_t i = 0; i < loaded && i < records.size(); ++i)
        gathered.add(records[i]);
    return gathered;
}

bool FolderCacheActivity::keptBesideCaseTwins(const FSSyncRecord& record, const std::vector<FSSyncRecordPtr>& twins,
                                              const FSChildren& children,
                                              const std::function<bool()>& folderTellsCaseApart) {
    Poco::Logger& log = scanLog();
    const std::string path = m_syncFolderPath + "/" + record.getLocalFullPath();
    const std::string folderPath = path.substr(0, path.rfind('/'));
    try {
        const std::string twin = caseTwinOf(record.getName(), children, folderPath);
        if (twin.empty() && folderTellsCaseApart())
            return false;
        // The disk holds the twin under this name, so the name was never
        // here; or neither is here, and which of the two the disk held
        // cannot be told. Either way nothing is removed on the server.
        if (serverVersionLiesBeside(record, children))
            return true;
        if (twin.empty() && std::any_of(twins.begin(), twins.end(), [&](const FSSyncRecordPtr& other) {
                return conflictCopyOf(other->getName(), children, other.get(), folderPath) != nullptr;
            })) {
            // The twin, asked for again beside its copy, takes the name; this
            // one then lies beside it, and the next scan asks for it.
            log.warning("FCA: " + record.getLocalFullPath() +
                        " is gone beside the conflict copy of its twin in letter case: not removed from the server");
            return true;
        }
        log.warning("FCA: " + record.getLocalFullPath() +
                    (twin.empty() ? " is gone, and so is its twin in letter case, on a disk that may ignore letter case"
                                  : " cannot be held here beside " + twin + " and its conflict copy was changed or "
                                                                           "removed") +
                    ": not removed from the server, asked for again");
        m_serverFilesToAskAgain.insert(record.getFullPath());
        return true;
    } catch (...) {
        // Not known: the record stays, nothing is removed on weak evidence.
        log.error("FCA: the case twins of " + record.getLocalFullPath() + " could not be checked");
        return true;
    }
}

bool FolderCacheActivity::tellsCaseApart(const FolderData& folder, const FSChildren& children) const {
    // What looks at `name`, an entry of `folderPath` (listed as `entries`),
    // and at its other case say of the folder's rule; not told by a name
    // whose other case the folder lists too.
    using CaseRule = FolderNames::CaseRule;
    auto toldBy = [](const std::string& folderPath, const std::string& name, const FSChildren::Entries& entries) {
        if (entries.count(FolderNames::otherCase(name)) != 0)
            return CaseRule::Unknown;
        return FolderNames::caseRuleShownBy(name, [&folderPath](const std::string& entry) {
            struct stat info;
            return ::lstat((folderPath + "/" + entry).c_str(), &info) == 0;
        });
    };
    // A few entries at most: a folder whose first ones all have their
    // other case beside them is left untold.
    const int kLooks = 8;
    int looks = 0;
    for (auto entry = children.children.begin(); entry != children.children.end() && looks < kLooks; ++entry) {
        if (entry->skip || FolderNames::otherCase(entry->name).empty())
            continue;
        ++looks;
        const CaseRule told = toldBy(folder.fullPath, entry->name, children.children);
        if (told != CaseRule::Unknown)
            return told == CaseRule::TellsApart;
    }
    // No entry told (an emptied folder, names without letters): its disk,
    // when its file system tells case apart in every folder but a
    // casefolded one, or the folder is a casefolded one.
    const int fd = ::open(folder.fullPath.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const CaseRule disk = FolderNames::caseRuleOfDisk(fd);
    struct stat info;
    const bool known = ::fstat(fd, &info) == 0;
    ::close(fd);
    if (disk != CaseRule::Unknown || !known)
        return disk == CaseRule::TellsApart;
    // Else the folder's own name in the folder above, which tells for this
    // one only on the same disk (a casefolded folder, which lies in one that
    // tells case apart, was told above).
    if (folder.name.empty() || folder.fullPath.size() <= folder.name.size())
        return false;
    const std::string above = folder.fullPath.substr(0, folder.fullPath.size() - folder.name.size() - 1);
    const auto listed = m_tree.folders.find(above);
    if (listed == m_tree.folders.end() || toldBy(above, folder.name, listed->second->children) != CaseRule::TellsApart)
        return false;
    struct stat aboveInfo;
    return ::lstat(above.c_str(), &aboveInfo) == 0 && info.st_dev == aboveInfo.st_dev;
}

bool FolderCacheActivity::serverVersionLiesBeside(const FSSyncRecord& record, const FSChildren& children) {
    const FSEntry* copy = nullptr;
    try {
        const std::string path = m_syncFolderPath + "/" + record.getLocalFullPath();
        copy = conflictCopyOf(record.getName(), children, &record, path.substr(0, path.rfind('/')));
    } catch (...) {
        // Not known: the record stays, nothing is removed on weak evidence.
        scanLog().error("checkForConflict check failed: " + record.getLocalFullPath());
        return true;
    }
    if (!copy)
        return false;
    const std::string path = m_syncFolderPath + "/" + record.getLocalFullPath();
    const std::string twin = caseTwinOf(record.getName(), children, path.substr(0, path.rfind('/')));
    if (!twin.empty()) {
        // Asked for again, it would come down beside the twin as a conflict
        // copy again, at every pass.
        scanLog().debug("FCA: " + record.getLocalFullPath() + " cannot be held here beside " + twin +
                        ": the conflict copy " + copy->name +
                        " holds the server's version, not removed from the server, not asked for again");
        m_heldByCaseTwin[path] = HeldByCaseTwin{twin, copy->name};
        return true;
    }
    scanLog().warning("FCA: " + record.getLocalFullPath() + " is gone while the conflict copy " + copy->name +
                      " holds the server's version beside it: not removed from the server, asked for again");
    m_serverFilesToAskAgain.insert(record.getFullPath());
    return true;
}

std::string FolderCacheActivity::caseTwinOf(const std::string& name, const FSChildren& children,
                                            const std::string& folder) {
    std::string folded, nfc;
    if (!Nuvaro::Util::toCaseFoldedNFC(name, folded) || !Nuvaro::Util::toNFC(name, nfc))
        return std::string();
    // Only a disk that ignores letter case resolves the name to an entry
    // the folder holds under another.
    struct stat info;
    if (::lstat((folder + "/" + name).c_str(), &info) != 0)
        return std::string();
    for (const FSEntry& entry : children.children) {
        std::string entryFolded, entryNfc;
        if (Nuvaro::Util::toCaseFoldedNFC(entry.name, entryFolded) && entryFolded == folded &&
            Nuvaro::Util::toNFC(entry.name, entryNfc) && entryNfc != nfc)
            return entry.name;
    }
    return std::string();
}

void FolderCacheActivity::markDeletedWithContent(const StorePtr& store, const FSSyncRecordPtr& record) {
    if (record->getType() != FSTypeFolder) {
        markDeleted(store, record);
        return;
    }
    // The stored records: the folder's own and every one below it.
    for (const FSSyncRecordPtr& below : storedAtAndBelow(*record))
        markDeleted(store, below);
}

void FolderCacheActivity::replaceRecord(const StorePtr& store, const FSSyncRecordPtr& record) {
    markDeletedWithContent(store, record);
    m_pathIndex.erase(record->getLocalFullPath());
}

Poco::UUID FolderCacheActivity::newRecordId(const StorePtr& store, const std::string& path, FSType type) const {
    const std::string stdPath = FSSyncDB::convertToStdPath(path);
    const Poco::UUID id = Nuvaro::Util::createUUIDFromString(stdPath);
    if (!store->getRecord(id))
        return id;
    return Nuvaro::Util::createUUIDFromString(stdPath + (type == FSTypeFolder ? "\nfolder" : "\nfile"));
}

void FolderCacheActivity::markDeleted(const StorePtr& store, const FSSyncRecordPtr& record) {
    Nuvaro::DataSync::DataSyncRecordPtr stored = store->getRecord(record->getId());
    if (stored && stored->getIsDeleted() == 1)
        return;
    // Its name leaves the names gathered for its folder (another record
    // there may share its NFC form): they are gathered again when asked.
    m_nfcNamesByParent.erase(record->getLocalParent());
    const FSSyncRecord* held = dynamic_cast<const FSSyncRecord*>(stored.get());
    if (held && held->getLocalParent() != record->getLocalParent())
        m_nfcNamesByParent.erase(held->getLocalParent());
    store->deleteRecord(record);
    scanLog().trace("FCA: Marking as Deleted : " + record->getLocalFullPath());
}

void FolderCacheActivity::collectResults(const StorePtr& store) {
    uiPostEvent(uiEvent(13), "Checking for Changes", static_cast<int>(m_tree.folders.size()));
    for (const auto& dirty : store->getDirtyRecords())
        m_changeList.push_back(dirty.second);
    for (const std::string& path : m_tree.skippedPaths)
        addSkippedActivity("Skipping file/folder with bad characters", path);
    for (const std::string& path : m_tree.unsupportedPaths)
        addSkippedActivity("Skipping item that is neither a file nor a folder", path);
    for (const std::string& path : m_tree.repeatedFolders)
        addSkippedActivity("Skipping folder already scanned under another path", path);
    const std::size_t ignored =
        m_tree.skippedPaths.size() + m_tree.unsupportedPaths.size() + m_tree.repeatedFolders.size();
    scanLog().trace("FCA: Dirs: " + number(m_dirCount) + " Ignored: " + number(static_cast<Poco::Int64>(ignored)) +
                    " items" + " Changes: " + number(static_cast<Poco::Int64>(m_changeList.size())) + " items");
    uiPostEvent(uiEvent(16), "", 0);
    scanLog().trace("FCA: Ending Activity ");
}

void FolderCacheActivity::releaseWorkingState() {
    m_tree.folders.clear();
    m_tree.skippedPaths.clear();
    m_tree.unsupportedPaths.clear();
    m_tree.repeatedFolders.clear();
    m_tree.unlistedFolders.clear();
    m_pathIndex = decltype(m_pathIndex)();
    m_parentIndex = decltype(m_parentIndex)();
    m_nfcNamesByParent = decltype(m_nfcNamesByParent)();
    m_excludedFolders = decltype(m_excludedFolders)();
    // The store, the indexes and the folder list of a whole scan were freed
    // just now: their memory goes back to the system rather than staying
    // resident in this thread's arena until the next scan.
    malloc_trim(0);
}

void FolderCacheActivity::addSkippedActivity(const std::string& message, const std::string& path) {
    boost::shared_ptr<FSActivity> entry(
        new FSActivity(FSActivity::LevelNormal, FSActivity::TypeSkippedLocal, message, path, "Local File"));
    m_db->activityAdd(entry);
}

} // namespace Sync
} // namespace Nuvaro
