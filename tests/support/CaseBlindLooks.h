#pragma once

// For one test: every look of FolderNames (FolderNames::lookForTesting)
// answers as a disk that ignores letter case does (exFAT, FAT, SMB shares,
// casefolded folders): a name is found when its folder holds an entry equal
// to it but for the case of its ASCII letters. Unicode forms are not
// matched, as such disks keep names as given. Back to the real looks when
// the object goes. Set it before the threads that look start.
//
// Beside it, the table of names the tests ask about in a folder that holds
// only "Report.txt" and two names stored in one Unicode form each
// (fillCaseTwinFolder): on every disk only the name itself, in any Unicode
// form, is there.

#include "FolderNames.h"

#include <dirent.h>
#include <strings.h>

#include "TempFolder.h"

#include <string>
#include <vector>

namespace CloudSyncTest {

class CaseBlindLooks {
public:
    CaseBlindLooks() {
        Nuvaro::Sync::FolderNames::lookForTesting = [](const std::string& folder, const std::string& name) {
            DIR* dir = ::opendir(folder.c_str());
            if (!dir)
                return false;
            bool found = false;
            while (const dirent* entry = ::readdir(dir)) {
                if (::strcasecmp(entry->d_name, name.c_str()) == 0) {
                    found = true;
                    break;
                }
            }
            ::closedir(dir);
            return found;
        };
    }
    ~CaseBlindLooks() { Nuvaro::Sync::FolderNames::lookForTesting = nullptr; }
    CaseBlindLooks(const CaseBlindLooks&) = delete;
    CaseBlindLooks& operator=(const CaseBlindLooks&) = delete;
};

struct CaseTwinCase {
    const char* what;
    std::string asked;
    bool found;
};

inline const std::vector<CaseTwinCase>& caseTwinCases() {
    static const std::vector<CaseTwinCase> cases = {
        {"differs only in letter case", "report.txt", false},
        {"the exact name", "Report.txt", true},
        {"every letter in the other case", "rEPORT.TXT", false},
        {"NFD on disk asked as NFC", "caf\xC3\xA9-nfd.txt", true},
        {"NFC on disk asked as NFD", "cafe\xCC\x81-nfc.txt", true},
        {"NFD on disk asked as NFC in other case", "CAF\xC3\x89-nfd.txt", false},
        {"nothing of the kind", "missing.txt", false},
    };
    return cases;
}

// Fills the folder `folder` (relative to `tmp`) as caseTwinCases expects.
inline void fillCaseTwinFolder(const TempFolder& tmp, const std::string& folder) {
    tmp.write(folder + "/Report.txt", "1");
    tmp.write(folder + "/cafe\xCC\x81-nfd.txt", "2");
    tmp.write(folder + "/caf\xC3\xA9-nfc.txt", "3");
}

} // namespace CloudSyncTest
