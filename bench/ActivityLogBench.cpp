// Timed program: the activity logs of both databases (the sync database's
// and the jobs' database's) as entries keep coming.
//
// For each log, in a fresh file, through the database classes:
//   adds       `adds` ordinary entries (default 100,000; downloads, uploads
//              and deletes in turn) through activityAdd, dated in bursts of
//              500 a second, as an upload burst dates them. Printed: the
//              microseconds per add of the first 10,000 adds after the bound
//              (adds 2,001 to 12,000) and of the last 10,000, their ratio
//              (aim: within 1.3), and the rows left at the end (aim: the
//              bound, 2,000)
//   reference  the same rows inserted by plain sqlite3 into a bare ACTIVITY
//              table in a file beside it, one statement (and one commit) per
//              row as activityAdd commits each entry: the cost of a row alone
// Then, for the sync database alone: a lasting entry (an upload failure)
// that is the twin of a stored one, added 1,000 times, with 2,000 and then
// `lasting` (default 50,000) lasting entries in the table (seeded by plain
// sqlite3): microseconds per add at both sizes and their ratio (aim: within
// 1.3; the twin lookup reads only the rows of the entry's type and path).
//
// Usage: activity_log_bench [adds, default 100000] [lasting, default 50000]
// The files are made in a fresh folder in Poco's temp folder (TMPDIR) and
// removed at the end. On a disk, each add's commit syncs the file: both the
// adds and the reference pay for it; TMPDIR=/dev/shm leaves it out.

#include "FOOfflineDB.h"
#include "FSActivity.h"
#include "FSSyncDB.h"

#include "BenchSizes.h"

#include <Poco/DateTime.h>
#include <Poco/DateTimeFormat.h>
#include <Poco/DateTimeFormatter.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>
#include <Poco/Timespan.h>
#include <Poco/UUIDGenerator.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using Nuvaro::Sync::FOOfflineDB;
using Nuvaro::Sync::FSActivity;
using Nuvaro::Sync::FSSyncDB;
using BenchSizes::BenchFailure;
using BenchSizes::secondsSince;

namespace {

typedef boost::shared_ptr<FSActivity> ActivityPtr;

const int kBound = 2000;       // ordinary rows a log keeps
const int kBlock = 10000;      // adds per timed block
const int kPerSecond = 500;    // entries dated the same second
const int kTwinAdds = 1000;    // lasting adds timed per table size

// The date of entry i: a fixed start plus one second per kPerSecond entries.
std::string dateOf(int i) {
    const Poco::DateTime start(2026, 1, 1);
    return Poco::DateTimeFormatter::format(start + Poco::Timespan(i / kPerSecond, 0),
                                           Poco::DateTimeFormat::SORTABLE_FORMAT);
}

FSActivity::Type ordinaryType(int i) {
    static const FSActivity::Type kTypes[] = {FSActivity::TypeDownload, FSActivity::TypeUpload,
                                              FSActivity::TypeDelete};
    return kTypes[i % 3];
}

ActivityPtr entryOf(int i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    return ActivityPtr(new FSActivity(0, FSActivity::LevelNormal, ordinaryType(i), name + " (4 KB)",
                                      "/home/u/Vaultpine/My Files/small/" + name, dateOf(i), "Local File"));
}

// A plain sqlite3 connection, for the reference, the seeding and the counts.
class RawDb {
public:
    explicit RawDb(const std::string& path) {
        if (sqlite3_open(path.c_str(), &m_db) != SQLITE_OK)
            throw BenchFailure("cannot open " + path);
    }
    ~RawDb() { sqlite3_close(m_db); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string text = error ? error : "";
            sqlite3_free(error);
            throw BenchFailure(text + " in " + sql);
        }
    }
    long long scalar(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
            throw BenchFailure(std::string(sqlite3_errmsg(m_db)) + " in " + sql);
        const long long value = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
        sqlite3_finalize(st);
        return value;
    }
    sqlite3* handle() { return m_db; }

private:
    sqlite3* m_db = nullptr;
};

// Seconds at the end of each add, from the first add's start.
struct AddTimes {
    std::vector<double> after;  // after[i]: when add i had returned
    double perAdd(int from, int to) const {  // microseconds per add of adds from..to-1
        const double start = from == 0 ? 0 : after[from - 1];
        return (after[to - 1] - start) / (to - from) * 1e6;
    }
};

template <typename Add>
AddTimes timeAdds(int adds, Add add) {
    AddTimes times;
    times.after.reserve(adds);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < adds; ++i) {
        ActivityPtr entry = entryOf(i);
        if (!add(entry))
            throw BenchFailure("add " + std::to_string(i) + " failed");
        times.after.push_back(secondsSince(start));
    }
    return times;
}

// The same rows through plain sqlite3, one statement per row.
AddTimes timeReference(const std::string& path, int adds) {
    RawDb raw(path);
    raw.exec("CREATE TABLE ACTIVITY (ITEMID INTEGER PRIMARY KEY AUTOINCREMENT, DATE TEXT, LEVEL INTEGER, "
             "TYPE INTEGER, MESSAGE TEXT, FULLPATH TEXT, FRIENDLY TEXT);");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(raw.handle(),
                       "insert into ACTIVITY (DATE, LEVEL, TYPE, MESSAGE, FULLPATH, FRIENDLY) values (?, ?, ?, ?, ?, ?);",
                       -1, &insert, nullptr);
    AddTimes times = timeAdds(adds, [&](const ActivityPtr& e) {
        const std::string date = e->dateText();
        sqlite3_bind_text(insert, 1, date.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 2, e->level);
        sqlite3_bind_int(insert, 3, e->type);
        sqlite3_bind_text(insert, 4, e->message.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 5, e->fullPath.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 6, e->friendlyName.c_str(), -1, SQLITE_TRANSIENT);
        const bool ok = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
        return ok;
    });
    sqlite3_finalize(insert);
    return times;
}

void printLog(const char* which, const AddTimes& log, const AddTimes& reference, int adds, long long rowsLeft) {
    const int firstFrom = kBound, firstTo = std::min(adds, kBound + kBlock);
    const int lastFrom = std::max(kBound, adds - kBlock);
    const double first = log.perAdd(firstFrom, firstTo), last = log.perAdd(lastFrom, adds);
    std::printf("%-14s adds %6d..%-6d %8.1f us/add   adds %6d..%-6d %8.1f us/add   last/first %.2f %s   "
                "rows left %lld %s\n",
                which, firstFrom + 1, firstTo, first, lastFrom + 1, adds, last, last / first,
                last <= 1.3 * first ? "ok" : "OVER", rowsLeft, rowsLeft <= kBound ? "ok" : "OVER");
    std::printf("%-14s reference (plain inserts, same rows): %8.1f us/add first, %8.1f us/add last\n", "",
                reference.perAdd(firstFrom, firstTo), reference.perAdd(lastFrom, adds));
    std::printf("%-14s per block of %d adds (us/add):", "", kBlock);
    for (int from = 0; from < adds; from += kBlock)
        std::printf(" %.0f", log.perAdd(from, std::min(adds, from + kBlock)));
    std::printf("\n");
    std::fflush(stdout);
}

// One log: `Database` (FSSyncDB or FOOfflineDB) in a fresh file.
template <typename Database>
void benchLog(const char* which, const std::string& folder, const std::string& file, int adds) {
    const std::string path = folder + "/" + file;
    Database db;
    if (!db.openDB(path, ""))
        throw BenchFailure(db.getOpenError());
    const AddTimes log = timeAdds(adds, [&](ActivityPtr& e) { return db.activityAdd(e); });
    db.closeDB();
    const AddTimes reference = timeReference(folder + "/reference-" + file, adds);
    RawDb raw(path);
    printLog(which, log, reference, adds, raw.scalar("select COUNT(*) from ACTIVITY;"));
}

// Microseconds per lasting add that refreshes a stored twin, with `lasting`
// lasting rows (distinct paths) in the sync database's table.
double twinAddMicros(const std::string& folder, int lasting) {
    const std::string path = folder + "/twins-" + std::to_string(lasting) + ".db";
    {
        FSSyncDB created;  // the file with this program's schema
        if (!created.openDB(path, ""))
            throw BenchFailure(created.getOpenError());
        created.closeDB();
    }
    {
        RawDb raw(path);
        raw.exec("begin");
        for (int i = 0; i < lasting; ++i)
            raw.exec("insert into ACTIVITY (DATE, LEVEL, TYPE, MESSAGE, FULLPATH, FRIENDLY) values ('" + dateOf(i) +
                     "', 2, 6, 'Upload failed', '/home/u/Vaultpine/My Files/p" + std::to_string(i) +
                     "', 'Local File')");
        raw.exec("commit");
    }
    FSSyncDB db;
    if (!db.openDB(path, ""))
        throw BenchFailure(db.getOpenError());
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kTwinAdds; ++i) {
        const int twin = (i * 7919) % lasting;
        ActivityPtr e(new FSActivity(FSActivity::LevelNormal, FSActivity::TypeUploadFailure, "Upload failed",
                                     "/home/u/Vaultpine/My Files/p" + std::to_string(twin), "Local File"));
        if (!db.activityAdd(e))
            throw BenchFailure("lasting add " + std::to_string(i) + " failed");
    }
    const double micros = secondsSince(start) / kTwinAdds * 1e6;
    db.closeDB();
    RawDb raw(path);
    if (raw.scalar("select COUNT(*) from ACTIVITY;") != lasting)
        throw BenchFailure("a lasting add that has a twin added a row");
    return micros;
}

} // namespace

int main(int argc, char** argv) {
    const int adds = argc > 1 ? std::atoi(argv[1]) : 100000;
    const int lasting = argc > 2 ? std::atoi(argv[2]) : 50000;
    if (adds <= kBound || lasting < kBound) {
        std::fprintf(stderr, "usage: activity_log_bench [adds > %d, default 100000] [lasting >= %d, default 50000]\n",
                     kBound, kBound);
        return 2;
    }
    Poco::Logger::root().setLevel("error");
    Poco::Logger::setLevel("", Poco::Message::PRIO_ERROR);
    const std::string folder =
        Poco::Path::temp() + "activitylogbench-" + Poco::UUIDGenerator::defaultGenerator().createRandom().toString();
    Poco::File(folder).createDirectories();
    int status = 0;
    try {
        std::printf("activity logs: %d ordinary adds, %d a second, through activityAdd (bound %d rows)\n", adds,
                    kPerSecond, kBound);
        benchLog<FSSyncDB>("sync database", folder, "syncclient.db", adds);
        benchLog<FOOfflineDB>("jobs database", folder, "offline.db", adds);
        const double small = twinAddMicros(folder, kBound), large = twinAddMicros(folder, lasting);
        std::printf("lasting twin   %d adds: %8.1f us/add with %d lasting rows, %8.1f us/add with %d   ratio %.2f %s\n",
                    kTwinAdds, small, kBound, large, lasting, large / small, large <= 1.3 * small ? "ok" : "OVER");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "FAILED: %s\n", e.what());
        status = 1;
    }
    Poco::File(folder).remove(true);
    return status;
}
