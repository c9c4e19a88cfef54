#pragma once

// The statements SQLite runs on the connections to one database file, seen
// through SQLite's own hooks: a connection to the file that is opened while a
// StatementTrace of it lives is traced (sqlite3_auto_extension installs
// sqlite3_trace_v2 on it) until it closes or the trace goes. Nothing of the
// program under test is replaced or changed; the trace only watches. For
// each statement that ends it keeps the text as prepared, the rows it
// stepped through in full scans of a table or an index
// (SQLITE_STMTSTATUS_FULLSCAN_STEP: 0 for a statement that searches its
// rows through an index) and the sorts it made (SQLITE_STMTSTATUS_SORT), in
// the order the statements ended:
//
//     CloudSyncTest::StatementTrace trace(m_tmp / "offline.db");
//     ASSERT_TRUE(db.openDB(m_tmp / "offline.db", ""));  // traced from here on
//     const std::size_t mark = trace.size();
//     ... the code under test ...
//     EXPECT_EQ(trace.count("VACUUM", mark), 1);
//
// Statements SQLite runs inside a VACUUM are not traced (SQLite turns its
// tracing off for them). A connection opened before the trace is not traced.
// Threads: traced statements may run on any thread, and every member may be
// called from any thread; the trace must outlive the statements it sees
// (destroy it once the code under test has stopped, e.g. after closing the
// database). Needs SQLite on the test's link line.

#include <sqlite3.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace CloudSyncTest {

class StatementTrace {
public:
    struct Statement {
        std::string sql;
        long long fullScanSteps = 0;
        long long sorts = 0;
    };

    // Watches the connections to `path` (a file in an existing folder) that
    // are opened from now on.
    explicit StatementTrace(const std::string& path) : m_path(canonical(path)) {
        std::lock_guard<std::mutex> lock(registryLock());
        if (registry().empty())
            sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(&onOpen));
        registry().insert(this);
    }
    ~StatementTrace() {
        std::lock_guard<std::mutex> lock(registryLock());
        registry().erase(this);
        if (registry().empty())
            sqlite3_cancel_auto_extension(reinterpret_cast<void (*)(void)>(&onOpen));
        std::set<sqlite3*> open;
        {
            std::lock_guard<std::mutex> own(m_lock);
            open.swap(m_connections);
        }
        // Without m_lock: an event holds its connection's lock while it waits
        // for m_lock.
        for (sqlite3* db : open)
            sqlite3_trace_v2(db, 0, nullptr, nullptr);
    }
    StatementTrace(const StatementTrace&) = delete;
    StatementTrace& operator=(const StatementTrace&) = delete;

    // The statements that ended so far, from the `from`th on.
    std::vector<Statement> statements(std::size_t from = 0) const {
        std::lock_guard<std::mutex> lock(m_lock);
        return from < m_statements.size() ? std::vector<Statement>(m_statements.begin() + from, m_statements.end())
                                          : std::vector<Statement>();
    }
    // The number of statements that ended so far (a mark for statements()).
    std::size_t size() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_statements.size();
    }
    // How many of the statements from the `from`th on begin with `prefix`.
    int count(const std::string& prefix, std::size_t from = 0) const {
        int found = 0;
        for (const Statement& statement : statements(from))
            if (statement.sql.compare(0, prefix.size(), prefix) == 0)
                ++found;
        return found;
    }

private:
    // "<real folder>/<name>", as SQLite names the file of a connection.
    static std::string canonical(const std::string& path) {
        const std::string::size_type slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
        char resolved[PATH_MAX];
        if (::realpath(folder.c_str(), resolved) == nullptr)
            return path;
        const std::string real(resolved);
        return (real == "/" ? real : real + "/") + path.substr(slash + 1);
    }

    static std::mutex& registryLock() {
        static std::mutex lock;
        return lock;
    }
    static std::set<StatementTrace*>& registry() {
        static std::set<StatementTrace*> traces;
        return traces;
    }

    // Every new connection of the process: traced when a trace watches its
    // file.
    static int onOpen(sqlite3* db, char**, const sqlite3_api_routines*) {
        const char* file = sqlite3_db_filename(db, "main");
        if (file == nullptr)
            return SQLITE_OK;
        std::lock_guard<std::mutex> lock(registryLock());
        for (StatementTrace* trace : registry()) {
            if (trace->m_path != file)
                continue;
            {
                std::lock_guard<std::mutex> own(trace->m_lock);
                trace->m_connections.insert(db);
            }
            sqlite3_trace_v2(db, SQLITE_TRACE_PROFILE | SQLITE_TRACE_CLOSE, &onEvent, trace);
            break;
        }
        return SQLITE_OK;
    }

    static int onEvent(unsigned type, void* context, void* subject, void*) {
        StatementTrace* trace = static_cast<StatementTrace*>(context);
        std::lock_guard<std::mutex> lock(trace->m_lock);
        if (type == SQLITE_TRACE_CLOSE) {
            trace->m_connections.erase(static_cast<sqlite3*>(subject));
        } else if (type == SQLITE_TRACE_PROFILE) {
            sqlite3_stmt* statement = static_cast<sqlite3_stmt*>(subject);
            Statement ended;
            const char* text = sqlite3_sql(statement);
            ended.sql = text != nullptr ? text : "";
            ended.fullScanSteps = sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_FULLSCAN_STEP, 0);
            ended.sorts = sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_SORT, 0);
            trace->m_statements.push_back(ended);
        }
        return 0;
    }

    const std::string m_path;
    mutable std::mutex m_lock;
    std::set<sqlite3*> m_connections;  // guarded by m_lock
    std::vector<Statement> m_statements;  // guarded by m_lock
};

} // namespace CloudSyncTest
