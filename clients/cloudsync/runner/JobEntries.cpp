/*
 * Turns the pipe-separated job entries of a configuration row into job records and makes the
 * offline job database match them. `applyConfiguredJobs` calls `readJobEntries`, which runs
 * `parseJobEntry` for each numbered entry, and maps any error to one console line. Only on success
 * does it call `reconcileJobEntries`. That function first deletes stored jobs whose pair of paths
 * no entry has, then reads the database once and updates or adds each entry. Jobs are identified
 * by the local and server path together; the remaining options only decide whether an update is
 * needed.
 */
#include "JobEntries.h"

#include "ConsoleConfig.h"

#include <boost/shared_ptr.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace Nuvaro {
namespace Sync {

namespace {

typedef std::vector<boost::shared_ptr<FOOfflineJobData>> StoredJobs;

// A decimal integer written as nothing but an optional "-" and digits that
// fits an int.
bool parseWholeNumber(const std::string& text, int& value) {
    // `digits` is the index where the digits start: 1 after a leading "-". Both "" and "-" end up
    // with `digits` equal to the size and are rejected. "+5", " 5" and "5x" fail the character
    // check.
    std::string::size_type digits = !text.empty() && text[0] == '-' ? 1 : 0;
    if (digits == text.size() || text.find_first_not_of("0123456789", digits) != std::string::npos)
        return false;
    // `strtol` sets errno only on failure, so it is cleared first. The int bounds catch values
    // that fit a long but not an int, such as "3000000000" where long is 64-bit.
    errno = 0;
    long parsed = std::strtol(text.c_str(), nullptr, 10);
    if (errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX)
        return false;
    value = static_cast<int>(parsed);
    return true;
}

std::vector<std::string> splitFields(const std::string& text) {
    std::vector<std::string> fields;
    std::string::size_type start = 0;
    while (true) {
        std::string::size_type end = text.find('|', start);
        // Every "|" splits, and empty pieces are kept: "a||b|" gives "a", "", "b", "" (four
        // fields), and "" gives one empty field.
        fields.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return fields;
        start = end + 1;
    }
}

bool samePaths(const FOOfflineJobData& a, const FOOfflineJobData& b) {
    return a.localLinkPath == b.localLinkPath && a.remotePath == b.remotePath;
}

// The last run is not compared, so an entry never differs from a job by that alone.
bool sameOptions(const FOOfflineJobData& a, const FOOfflineJobData& b) {
    return a.syncType == b.syncType && a.recurse == b.recurse && a.schedule == b.schedule &&
           a.remoteDelete == b.remoteDelete && a.sendEmail == b.sendEmail;
}

std::string pair(const FOOfflineJobData& job) {
    return job.localLinkPath + " <--> " + job.remotePath;
}

StoredJobs storedJobs(FOOfflineDB& db) {
    StoredJobs jobs;
    db.getAllFOJobRecord(jobs);
    return jobs;
}

} // namespace

bool parseJobEntry(const std::string& text, FOOfflineJobData& job, JobEntryError& error) {
    std::vector<std::string> fields = splitFields(text);
    if (fields.size() != 6) {
        error = JobEntryError::BadFieldCount;
        return false;
    }
    int type = 0;
    if (!parseWholeNumber(fields[2], type)) {
        error = JobEntryError::BadType;
        return false;
    }
    // Recurse (fields[4]) and remote delete (fields[5]) are on only for exactly "1"; "true" or "
    // 1" count as off.
    job = FOOfflineJobData(fields[1], fields[0], type, fields[4] == "1", fields[3], "", fields[5] == "1", false);
    return true;
}

JobEntryError readJobEntries(const Nuvaro::Data::VariantRow& config, std::vector<FOOfflineJobData>& jobs,
                             std::string& where) {
    jobs.clear();
    const std::string countText = configText(config, "offline_folder_count");
    int count = 0;
    // An empty count leaves `count` at 0, and a negative one such as "-3" parses, so both read no
    // entries and return None.
    if (!countText.empty() && !parseWholeNumber(countText, count)) {
        where = countText;
        return JobEntryError::BadCount;
    }
    for (int i = 1; i <= count; ++i) {
        const std::string name = "offline_folder_" + std::to_string(i);
        // Preset to Missing because a failed `hasField` short-circuits and `parseJobEntry` never
        // runs to set `error`.
        JobEntryError error = JobEntryError::Missing;
        FOOfflineJobData job;
        if (!config.hasField(name) || !parseJobEntry(configText(config, name), job, error)) {
            // A partial list is dropped, so the caller never sees the entries read before the bad
            // one.
            jobs.clear();
            where = name;
            return error;
        }
        jobs.push_back(job);
    }
    return JobEntryError::None;
}

void reconcileJobEntries(FOOfflineDB& db, const std::vector<FOOfflineJobData>& entries, std::ostream& console) {
    // This case also covers a count of 0 or an absent count: every stored job is deleted.
    if (entries.empty()) {
        db.deleteAllJobRecords();
        return;
    }
    for (const boost::shared_ptr<FOOfflineJobData>& stored : storedJobs(db)) {
        bool configured = false;
        for (const FOOfflineJobData& entry : entries)
            configured = configured || samePaths(*stored, entry);
        if (!configured) {
            console << "Deleting Offline Folder: " << pair(*stored) << std::endl;
            db.FODeleteJobRecord(stored.get());
        }
    }
    // One reading for every entry: an entry is compared with the jobs as they
    // were before the entries were applied.
    const StoredJobs stored = storedJobs(db);
    for (const FOOfflineJobData& entry : entries) {
        boost::shared_ptr<FOOfflineJobData> match;
        for (const boost::shared_ptr<FOOfflineJobData>& job : stored) {
            // `!match` keeps the first stored job with the same paths.
            if (!match && samePaths(*job, entry))
                match = job;
        }
        if (match && sameOptions(*match, entry))
            continue;
        // A copy, because the database calls take a non-const pointer.
        FOOfflineJobData job = entry;
        bool storedOk;
        if (match) {
            console << "Updating Offline Folder: " << pair(entry) << std::endl;
            storedOk = db.FOUpdateJobRecord(&job);
        } else {
            console << "Adding New Offline Folder: " << pair(entry) << std::endl;
            storedOk = db.FOAddJobRecord(&job);
        }
        // A store failure is only printed; the function returns nothing, so `applyConfiguredJobs`
        // still reports true.
        if (!storedOk)
            console << "ERROR: Failed to store Offline Folder: " << pair(entry) << std::endl;
    }
}

bool applyConfiguredJobs(const Nuvaro::Data::VariantRow& config, FOOfflineDB& db, std::ostream& console) {
    std::vector<FOOfflineJobData> entries;
    std::string where;
    std::string error;
    switch (readJobEntries(config, entries, where)) {
    case JobEntryError::None:
        break;
    case JobEntryError::BadCount:
        error = "ERROR: BAD offline_folder_count : " + where;
        break;
    case JobEntryError::Missing:
        error = "ERROR: Missing Offline Folder Entry : " + where;
        break;
    case JobEntryError::BadFieldCount:
        error = "ERROR: BAD Number of Params with Offline Folder Entry";
        break;
    case JobEntryError::BadType:
        error = "ERROR: BAD Job Type with Offline Folder Entry : " + where;
        break;
    }
    // `error` is filled only for a failing case, so an empty string means None.
    if (!error.empty()) {
        console << error << std::endl;
        return false;
    }
    reconcileJobEntries(db, entries, console);
    return true;
}

} // namespace Sync
} // namespace Nuvaro
