#pragma once

// The two forms of an activity entry in a database: an ACTIVITY row and an
// FSActivity. The sync database and the job database keep their logs in
// tables of the same form (ITEMID INTEGER PRIMARY KEY AUTOINCREMENT, DATE
// TEXT, LEVEL INTEGER, TYPE INTEGER, MESSAGE TEXT, FULLPATH TEXT, FRIENDLY
// TEXT) and read and write rows with these, and keep them within the same
// bound (ActivityBound); for the two databases alone, not for their callers.
//
// Entry to row: DATE is the entry's dateText() (sortable UTC), LEVEL and TYPE
// its numbers, FULLPATH its path through CloudPath::convertToStdPath. Row to
// entry: the same columns back, FULLPATH through CloudPath::convertToNativePath.
//
// Every function runs on a connection whose lock the caller holds and throws
// wxSQLite3Exception on a database error.

#include "FSActivity.h"
#include "SqliteSchema.h"

#include <boost/shared_ptr.hpp>

#include <string>

class wxSQLite3Database;
class wxSQLite3ResultSet;

namespace Nuvaro {
namespace Sync {

class ActivityRow {
public:
    // The table as both databases create it.
    static constexpr Misc::SqliteSchema::Table ACTIVITY_TABLE = {
        "ACTIVITY",
        "CREATE TABLE ACTIVITY (ITEMID INTEGER PRIMARY KEY AUTOINCREMENT, DATE TEXT, LEVEL INTEGER, "
        "TYPE INTEGER, MESSAGE TEXT, FULLPATH TEXT, FRIENDLY TEXT);"};

    // The entry of the current row of a "select * from ACTIVITY ..." result.
    // A row whose DATE is not sortable UTC text is logged on "Sync" and
    // yields a null pointer, so one damaged row never spoils a whole listing.
    static boost::shared_ptr<FSActivity> read(const wxSQLite3ResultSet& rows);

    // Stores the entry as a new row and sets its item id to the row's id.
    // Returns the rows changed (1).
    static int insert(wxSQLite3Database& db, FSActivity& entry);
};

// The bound of one activity log: at most MAX_ROWS of the rows it may prune.
// Once an add takes them past it, the oldest go, by DATE and then by
// insertion order (ITEMID), until ROWS_AFTER_CUT are left, in one statement:
// at 2001 rows the 200 oldest go, so the next 199 adds cut nothing; 2500 rows
// all dated one second (an upload burst) become the 1801 added last; a log
// that an older program let grow to 50,000 rows is cut back to 1801 at its
// first add.
//
// An add costs the same however many rows the table holds: the rows that may
// go are counted (at most MAX_ROWS + 1 of them) and cut through an index over
// their dates alone, and only when enough adds have come since the last count
// to pass the bound (after a cut, every 200th add), or when another
// connection has changed the file since the last add (PRAGMA data_version).
//
// One object per database object, which calls afterAdd for every add to its
// log and reset when its file is opened; guarded by that database's mutex,
// like the connection the calls get. Every call throws wxSQLite3Exception on
// a database error; after one, the next add counts again.
class ActivityBound {
public:
    static constexpr int MAX_ROWS = 2000;
    static constexpr int ROWS_AFTER_CUT = 1801;

    // `prunable` is an SQL condition on ACTIVITY's columns selecting the rows
    // that may be pruned (null: every row), `dateIndex` the name of the index
    // over their dates; both program constants, never user text.
    ActivityBound(const char* prunable, const char* dateIndex);

    // The index over the dates of the rows that may go, for the owner to
    // create with its other indexes. The log works without it, only slower.
    Misc::SqliteSchema::Index dateIndex() const;
    // After an add to the log (a row inserted or a lasting twin refreshed):
    // counts and cuts as above when the bound may have been passed.
    void afterAdd(wxSQLite3Database& db);
    // The file was (re)opened, or adds were undone: the next add counts.
    void reset() { m_addsBeforeCount = 0; }

    // The statements of afterAdd: the count of the rows that may go (at most
    // MAX_ROWS + 1) and the cut.
    std::string countStatement() const;
    std::string cutStatement() const;

private:
    // " WHERE " + the condition, or "" for every row. The queries that are to
    // read the date index use it as it stands: SQLite reads an index limited
    // to some rows only for a query whose condition names them in the same
    // words.
    std::string prunableWhere() const;

    const char* const m_prunable;
    const char* const m_dateIndex;
    // Adds that may still come before the rows that may go can pass
    // MAX_ROWS: MAX_ROWS minus their count at the last count.
    int m_addsBeforeCount = 0;
    // The file's data version at the last add (-1: none yet).
    int m_dataVersion = -1;
};

} // namespace Sync
} // namespace Nuvaro
