#pragma once

// CaseTwinRecords: the records of one folder by the case-folded NFC form of
// their names, to find a record's case twins: the records whose names
// differ from its own only in letter case ("Report.txt" and "report.txt"),
// which a disk that ignores letter case cannot hold side by side. The scan
// gathers a folder's records as loaded to decide a vanished file; the apply
// step gathers a folder's stored records when it removes a file for the
// server. Each folder is gathered once, so one more name asked about costs
// one look-up, however many records the folder holds.
//
// Example: with "Report.txt", "report.txt" and "notes.txt" added,
// twinsOf("report.txt") gives the record of "Report.txt"; twinsOf("REPORT.TXT")
// gives both; twinsOf("notes.txt") gives none. Names are compared in NFC:
// "Cafe\u0301.txt" (NFD) is the same name as "Caf\u00E9.txt", no twin of
// it; "CAF\u00C9.txt" is a twin of both.
//
// Not thread-safe: one owner thread.

#include "FSSyncRecord.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace Nuvaro {
namespace Sync {

class CaseTwinRecords {
public:
    // Adds the record under its name's case-folded NFC form; a name that is
    // no valid UTF-8 is left out (it has no twin).
    void add(const FSSyncRecordPtr& record);
    // The records added whose names have the case-folded NFC form of `name`
    // but another NFC form, in the order they were added; none for a name
    // that is no valid UTF-8.
    std::vector<FSSyncRecordPtr> twinsOf(const std::string& name) const;

private:
    std::unordered_map<std::string, std::vector<FSSyncRecordPtr>> m_byFoldedName;
};

} // namespace Sync
} // namespace Nuvaro
