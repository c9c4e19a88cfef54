// FOOfflineDB: job records (table OFFLINEFOLDERS) and the entry statistics of
// jobs.

#include "FOOfflineDB.h"

#include "SqlTransaction.h"

#include "NuvaroUtil.h"
#include "wxSQLite3Database.h"

#include <Poco/Logger.h>

#include <algorithm>
#include <sstream>

namespace Nuvaro {
namespace Sync {

namespace {

const char* const kAddPrefix = "Exception in FOAddJobRecord ";
const char* const kUpdatePrefix = "Exception in FOUpdateJobRecord ";
const char* const kDeletePrefix = "Exception in FODeleteJobRecord ";
const char* const kDeleteEntriesPrefix = "Exception in FODeleteRecordsForJobRecord ";
const char* const kDeleteAllPrefix = "Exception in deleteAllJobRecords ";

// The job of the current row; every column is read before the record is
// built, so a row that cannot be read (a column missing) throws and yields no
// record at all.
boost::shared_ptr<FOOfflineJobData> readJobRow(wxSQLite3ResultSet& rows) {
    return boost::shared_ptr<FOOfflineJobData>(new FOOfflineJobData(
        rows.GetStdString("REMOTEPATH"), rows.GetStdString("LOCALLINKPATH"), rows.GetInt("SYNCTYPE", 0),
        rows.GetInt("RECURSE", 0) != 0, rows.GetStdString("SCHEDULE"), rows.GetStdString("LASTRUN"),
        rows.GetInt("REMOTEDELETE", 0) != 0, rows.GetInt("SENDEMAIL", 0) != 0));
}

// Adds the counts of one job's entries to the three totals.
void countJobEntries(wxSQLite3Database& db, const std::string& localLinkPath, int& files, int& folders,
                     Poco::Int64& bytes) {
    wxSQLite3StatementBuffer sql;
    wxSQLite3ResultSet rows =
        db.ExecuteQuery(sql.Format("select TYPE, SIZE FROM OBJECT WHERE LOCALLINKPATH='%q';", localLinkPath.c_str()));
    while (rows.NextRow()) {
        if (rows.GetInt("TYPE", 0) == FOOfflineEntry::TYPE_FILE) {
            ++files;
            bytes += rows.GetInt64("SIZE", 0);
        } else {
            ++folders;
        }
    }
    rows.Finalize();
}

// The first line of a complete layout in LOCALMOUNTS (FOMountLayout); a
// record without it is of the older form.
const char* const kCompleteLayoutLine = "#layout 2";
// A line of LOCALMOUNTS after the first: the mounts changed during the run
// that wrote the record (FOMountLayout::changedInRun).
const char* const kChangedInRunLine = "#changed during a run";

// A field of LOCALMOUNTS: "%" and every control character (TAB and line
// feed among them) written as "%" and two upper-case hexadecimal digits, so
// that fields and lines can be told apart whatever a name holds and no
// control character is stored; unescapedField reads them back (any other
// "%" stays as it is; older versions wrote only "%25", "%09" and "%0A").
std::string escapedField(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '%' || Nuvaro::Util::isControlCharacter(c)) {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

// The character "%XX" at text[at] stands for, or -1 when it is no escape
// escapedField writes.
int escapeAt(const std::string& text, std::string::size_type at) {
    if (text[at] != '%' || at + 2 >= text.size())
        return -1;
    auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    const int high = digit(text[at + 1]);
    const int low = digit(text[at + 2]);
    if (high < 0 || low < 0)
        return -1;
    const char c = static_cast<char>(high * 16 + low);
    return c == '%' || Nuvaro::Util::isControlCharacter(c) ? high * 16 + low : -1;
}

std::string unescapedField(const std::string& text) {
    std::string out;
    for (std::string::size_type i = 0; i < text.size(); ++i) {
        const int escaped = escapeAt(text, i);
        if (escaped < 0) {
            out += text[i];
            continue;
        }
        out += static_cast<char>(escaped);
        i += 2;
    }
    return out;
}

// A folder of a layout names a folder of the job: "" (the job folder) or a
// path below it, relative, without "." or ".." or empty components.
bool folderOfTheJob(const std::string& folder) {
    const std::string wrapped = "/" + folder + "/";
    return folder.empty() || (wrapped.find("//") == std::string::npos && wrapped.find("/./") == std::string::npos &&
                              wrapped.find("/../") == std::string::npos);
}

// Why a line of LOCALMOUNTS (after its header lines) is none this program
// writes, or "" for a row it writes: "<identity> TAB <folder>", each field
// escaped (no control character stored), the identity of a known form, the
// folder a UTF-8 folder of the job without a control character (the job
// keeps no item of such a name) that no earlier row names. On success
// identity and folder hold the row's fields, read back.
std::string rowDamage(const std::string& line, const FOMountLayout& earlier, std::string& identity,
                      std::string& folder) {
    const std::string::size_type tab = line.find('\t');
    if (tab == std::string::npos)
        return "no TAB";
    if (std::count_if(line.begin(), line.end(), Nuvaro::Util::isControlCharacter) != 1)
        return "a control character"; // more than the TAB
    identity = unescapedField(line.substr(0, tab));
    folder = unescapedField(line.substr(tab + 1));
    if (!FOKnownIdentity(identity))
        return "no mount this program names";
    if (!folderOfTheJob(folder))
        return "a folder outside the job folder";
    if (!Nuvaro::Util::isValidUtf8(folder))
        return "a folder name that is not UTF-8";
    if (std::any_of(folder.begin(), folder.end(), Nuvaro::Util::isControlCharacter))
        return "a control character in a folder name";
    if (earlier.mounts.count(folder) != 0)
        return "a folder named twice";
    return std::string();
}

} // namespace

bool FOOfflineDB::FOAddJobRecord(FOOfflineJobData* job) {
    if (job == nullptr)
        return refuseNull(kAddPrefix);
    return runLocked(false, kAddPrefix, [job](wxSQLite3Database& db) {
        wxSQLite3StatementBuffer sql;
        sql.Format("insert into OFFLINEFOLDERS                       (LOCALLINKPATH, REMOTEPATH, SYNCTYPE, "
                   "SCHEDULE, RECURSE, LASTRUN, REMOTEDELETE, SENDEMAIL) values                       ('%q', '%q', "
                   "'%d', '%q', '%d', '%q', '%d', '%d');",
                   job->localLinkPath.c_str(), job->remotePath.c_str(), job->syncType, job->schedule.c_str(),
                   job->recurse ? 1 : 0, job->lastRun.c_str(), job->remoteDelete ? 1 : 0, job->sendEmail ? 1 : 0);
        return wroteRows(db.ExecuteUpdate(sql), kAddPrefix, job->localLinkPath);
    });
}

bool FOOfflineDB::FOUpdateJobRecord(FOOfflineJobData* job) {
    if (job == nullptr)
        return refuseNull(kUpdatePrefix);
    return runLocked(false, kUpdatePrefix, [job](wxSQLite3Database& db) {
        wxSQLite3StatementBuffer sql;
        sql.Format("UPDATE OFFLINEFOLDERS                       SET REMOTEPATH = '%q', SYNCTYPE = '%d', SCHEDULE = "
                   "'%q', RECURSE = '%d', LASTRUN = '%q', REMOTEDELETE = '%d', SENDEMAIL='%d' WHERE LOCALLINKPATH = "
                   "'%q';",
                   job->remotePath.c_str(), job->syncType, job->schedule.c_str(), job->recurse ? 1 : 0,
                   job->lastRun.c_str(), job->remoteDelete ? 1 : 0, job->sendEmail ? 1 : 0,
                   job->localLinkPath.c_str());
        return wroteRows(db.ExecuteUpdate(sql), kUpdatePrefix, job->localLinkPath);
    });
}

bool FOOfflineDB::FODeleteJobRecord(FOOfflineJobData* job) {
    if (job == nullptr)
        return refuseNull(kDeletePrefix);
    bool deleted = runLocked(false, kDeletePrefix, [job](wxSQLite3Database& db) {
        SqlTransaction group(db);
        wxSQLite3StatementBuffer sql;
        db.ExecuteUpdate(sql.Format("DELETE FROM OFFLINEFOLDERS                             WHERE LOCALLINKPATH = '%q';",
                                    job->localLinkPath.c_str()));
        db.ExecuteUpdate(sql.Format("DELETE FROM OBJECT                             WHERE LOCALLINKPATH = '%q';",
                                    job->localLinkPath.c_str()));
        group.commit();
        return true;
    });
    if (deleted)
        vacuumAll();
    return deleted;
}

bool FOOfflineDB::FODeleteRecordsForJobRecord(const std::string& localLinkPath) {
    wxSQLite3StatementBuffer sql;
    return runStatement(sql.Format("DELETE FROM OBJECT                             WHERE LOCALLINKPATH = '%q';",
                                   localLinkPath.c_str()),
                        kDeleteEntriesPrefix);
}

boost::shared_ptr<FOOfflineJobData> FOOfflineDB::getFOJobRecord(const std::string& localLinkPath) {
    typedef boost::shared_ptr<FOOfflineJobData> JobPtr;
    return runLocked(JobPtr(), "", [&localLinkPath](wxSQLite3Database& db) {
        wxSQLite3StatementBuffer sql;
        wxSQLite3ResultSet rows = db.ExecuteQuery(
            sql.Format("select * FROM OFFLINEFOLDERS WHERE LOCALLINKPATH='%q';", localLinkPath.c_str()));
        JobPtr job;
        if (rows.NextRow())
            job = readJobRow(rows);
        rows.Finalize();
        return job;
    });
}

bool FOOfflineDB::getAllFOJobRecord(std::vector<boost::shared_ptr<FOOfflineJobData>>& jobs) {
    return runLocked(false, "", [&jobs](wxSQLite3Database& db) {
        wxSQLite3ResultSet rows = db.ExecuteQuery("select * FROM OFFLINEFOLDERS;");
        while (rows.NextRow())
            jobs.push_back(readJobRow(rows));
        rows.Finalize();
        return true;
    });
}

bool FOOfflineDB::setJobText(const char* column, const char* logPrefix, const std::string& localLinkPath,
                             const std::string& text) {
    return runLocked(false, logPrefix, [&](wxSQLite3Database& db) {
        wxSQLite3StatementBuffer sql;
        const std::string statement = std::string("UPDATE OFFLINEFOLDERS SET ") + column +
                                      " = '%q' WHERE LOCALLINKPATH = '%q';";
        return db.ExecuteUpdate(sql.Format(statement.c_str(), text.c_str(), localLinkPath.c_str())) > 0;
    });
}

std::string FOOfflineDB::jobText(const char* column, const std::string& localLinkPath) {
    return runLocked(std::string(), "", [&](wxSQLite3Database& db) {
        wxSQLite3StatementBuffer sql;
        const std::string query = std::string("select ") + column + " FROM OFFLINEFOLDERS WHERE LOCALLINKPATH='%q';";
        wxSQLite3ResultSet rows = db.ExecuteQuery(sql.Format(query.c_str(), localLinkPath.c_str()));
        std::string text;
        if (rows.NextRow())
            text = rows.GetStdString(column);
        rows.Finalize();
        return text;
    });
}

bool FOOfflineDB::FOSetJobDevice(const std::string& localLinkPath, const std::string& device) {
    return setJobText("LOCALDEVICE", "Exception in FOSetJobDevice ", localLinkPath, escapedField(device));
}

std::string FOOfflineDB::getFOJobDevice(const std::string& localLinkPath, std::string* asStored) {
    const std::string stored = jobText("LOCALDEVICE", localLinkPath);
    if (asStored)
        *asStored = stored;
    return unescapedField(stored);
}

bool FOOfflineDB::FOSetJobMountLayout(const std::string& localLinkPath, const FOMountLayout& layout) {
    std::string text = layout.complete ? std::string(kCompleteLayoutLine) + "\n" : std::string();
    if (layout.changedInRun)
        text += std::string(kChangedInRunLine) + "\n";
    for (const auto& mount : layout.mounts)
        text += escapedField(mount.second) + "\t" + escapedField(mount.first) + "\n";
    return setJobText("LOCALMOUNTS", "Exception in FOSetJobMountLayout ", localLinkPath, text);
}

FOMountLayout FOOfflineDB::getFOJobMountLayout(const std::string& localLinkPath) {
    FOMountLayout layout;
    std::istringstream lines(jobText("LOCALMOUNTS", localLinkPath));
    std::string line;
    std::string damage;
    int number = 0;
    for (bool first = true; damage.empty() && std::getline(lines, line); first = false) {
        ++number;
        if (first && line == kCompleteLayoutLine) {
            layout.complete = true;
            continue;
        }
        if (line == kChangedInRunLine) {
            layout.changedInRun = true;
            continue;
        }
        std::string identity;
        std::string folder;
        damage = rowDamage(line, layout, identity, folder);
        if (damage.empty())
            layout.mounts[folder] = identity;
    }
    if (damage.empty())
        return layout;
    // A record that holds anything this program does not write cannot tell
    // which folders were mount points, nor of which mounts: none of it is
    // compared.
    Poco::Logger::get("Sync").warning("The record of the mounts of job " + localLinkPath +
                                      " is damaged (line " + std::to_string(number) + ", " + damage + ": \"" +
                                      Nuvaro::Util::escapedUtf8(line) + "\"), not comparing it");
    FOMountLayout damaged;
    damaged.damaged = true;
    return damaged;
}

bool FOOfflineDB::deleteAllJobRecords() {
    Poco::Mutex::ScopedLock lock(m_mutex);
    bool allDeleted = true;
    for (const char* statement : {"DELETE FROM OBJECT;", "DELETE FROM OFFLINEFOLDERS;", "DELETE FROM ACTIVITY;"})
        allDeleted = runStatement(statement, kDeleteAllPrefix) && allDeleted;
    vacuumAll();
    return allDeleted;
}

// ---- Statistics ----

bool FOOfflineDB::getFOJobRecordStats(const std::string& localLinkPath, int& files, int& folders,
                                      Poco::Int64& bytes) {
    files = 0;
    folders = 0;
    bytes = 0;
    return runLocked(false, "", [&](wxSQLite3Database& db) {
        countJobEntries(db, localLinkPath, files, folders, bytes);
        return true;
    });
}

bool FOOfflineDB::getAllBackupFOJobRecordStats(int& files, int& folders, Poco::Int64& bytes) {
    return sumJobStats([](const FOOfflineJobData& job) { return job.syncType == FOOfflineJobData::TYPE_BACKUP; },
                       files, folders, bytes);
}

bool FOOfflineDB::getAllOfflineFOJobRecordStats(int& files, int& folders, Poco::Int64& bytes) {
    return sumJobStats(
        [](const FOOfflineJobData& job) {
            return job.syncType == FOOfflineJobData::TYPE_NETWORK_FOLDER && job.schedule != "realtime";
        },
        files, folders, bytes);
}

bool FOOfflineDB::sumJobStats(const std::function<bool(const FOOfflineJobData&)>& selected, int& files,
                              int& folders, Poco::Int64& bytes) {
    Poco::Mutex::ScopedLock lock(m_mutex);
    std::vector<boost::shared_ptr<FOOfflineJobData>> jobs;
    bool complete = getAllFOJobRecord(jobs);
    files = 0;
    folders = 0;
    bytes = 0;
    for (const auto& job : jobs) {
        if (!selected(*job))
            continue;
        // A job whose entries cannot be read is left out; the others count.
        complete = runLocked(false, "", [&](wxSQLite3Database& db) {
                       countJobEntries(db, job->localLinkPath, files, folders, bytes);
                       return true;
                   }) &&
                   complete;
    }
    return complete;
}

} // namespace Sync
} // namespace Nuvaro
