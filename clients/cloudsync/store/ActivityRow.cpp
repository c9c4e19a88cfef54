#include "ActivityRow.h"

#include "CloudPath.h"
#include "wxSQLite3Database.h"
#include "wxSQLite3ResultSet.h"
#include "wxSQLite3StatementBuffer.h"

#include <Poco/Exception.h>
#include <Poco/Logger.h>

#include <string>

namespace Nuvaro {
namespace Sync {

boost::shared_ptr<FSActivity> ActivityRow::read(const wxSQLite3ResultSet& rows) {
    const int itemId = rows.GetInt("ITEMID", 0);
    const std::string date = rows.GetStdString("DATE");
    try {
        return boost::shared_ptr<FSActivity>(new FSActivity(
            itemId, static_cast<FSActivity::Level>(rows.GetInt("LEVEL", 0)),
            static_cast<FSActivity::Type>(rows.GetInt("TYPE", 0)), rows.GetStdString("MESSAGE"),
            CloudPath::convertToNativePath(rows.GetStdString("FULLPATH")), date, rows.GetStdString("FRIENDLY")));
    } catch (const Poco::Exception& e) {
        Poco::Logger::get("Sync").error("Skipping activity entry " + std::to_string(itemId) +
                                        " with unreadable date \"" + date + "\": " + e.displayText());
        return boost::shared_ptr<FSActivity>();
    }
}

int ActivityRow::insert(wxSQLite3Database& db, FSActivity& entry) {
    wxSQLite3StatementBuffer sql;
    sql.Format("insert into ACTIVITY                                 (DATE, LEVEL, TYPE, MESSAGE, FULLPATH, "
               "FRIENDLY) values                                 ('%q', %d, %d, '%q', '%q', '%q');",
               entry.dateText().c_str(), static_cast<int>(entry.level), static_cast<int>(entry.type),
               entry.message.c_str(), CloudPath::convertToStdPath(entry.fullPath).c_str(),
               entry.friendlyName.c_str());
    const int inserted = db.ExecuteUpdate(sql);
    entry.itemId = static_cast<int>(db.GetLastRowId());
    return inserted;
}

ActivityBound::ActivityBound(const char* prunable, const char* dateIndex)
    : m_prunable(prunable), m_dateIndex(dateIndex) {}

std::string ActivityBound::prunableWhere() const {
    return m_prunable ? std::string(" WHERE ") + m_prunable : std::string();
}

Misc::SqliteSchema::Index ActivityBound::dateIndex() const {
    // ITEMID, the row id, ends every index entry: the index orders the rows
    // by DATE and then by insertion.
    return {m_dateIndex, "ACTIVITY (DATE)" + prunableWhere()};
}

// Both read the rows newest first, as the date index orders them: the count
// stops one row past the bound, the cut keeps the newest ROWS_AFTER_CUT.
std::string ActivityBound::countStatement() const {
    return "select COUNT(*) from (select 1 from ACTIVITY" + prunableWhere() + " ORDER BY DATE DESC, ITEMID DESC LIMIT " +
           std::to_string(MAX_ROWS + 1) + ");";
}

std::string ActivityBound::cutStatement() const {
    return "delete from ACTIVITY where ITEMID in (select ITEMID from ACTIVITY" + prunableWhere() +
           " ORDER BY DATE DESC, ITEMID DESC LIMIT -1 OFFSET " + std::to_string(ROWS_AFTER_CUT) + ");";
}

void ActivityBound::afterAdd(wxSQLite3Database& db) {
    // Another connection's commit (rows added behind the owner's back)
    // changes the file's data version: what was counted is no longer known.
    const int dataVersion = db.ExecuteScalar("PRAGMA data_version;");
    if (dataVersion != m_dataVersion) {
        m_dataVersion = dataVersion;
        m_addsBeforeCount = 0;
    }
    if (m_addsBeforeCount > 0) {
        --m_addsBeforeCount;
        return;
    }
    const int counted = db.ExecuteScalar(countStatement());
    if (counted > MAX_ROWS) {
        db.ExecuteUpdate(cutStatement());
        m_addsBeforeCount = MAX_ROWS - ROWS_AFTER_CUT;
    } else {
        m_addsBeforeCount = MAX_ROWS - counted;
    }
}

} // namespace Sync
} // namespace Nuvaro
