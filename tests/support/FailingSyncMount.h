#pragma once

// A folder shown at a mount point as a disk that fails to sync the folders a
// test names (FailingSyncFolder.py, a FUSE pass-through): their sync fails
// with EIO, as on a failing disk, until the test lets them go. Mounted by the
// constructor, unmounted by the destructor (FuseFolderMount: where FUSE or
// fusepy is missing, nothing is mounted and reason() says why).
//
//     FailingSyncMount disk(tmp / "backing", tmp / "sync");
//     disk.failSyncOf({"/Team Folders/t"});  // its sync fails from now on
//     disk.failSyncOf({});                   // every sync works again

#include "FuseFolderMount.h"

#include <fstream>
#include <string>
#include <vector>

namespace CloudSyncTest {

class FailingSyncMount : public FuseFolderMount {
public:
    FailingSyncMount(const std::string& source, const std::string& point)
        : FuseFolderMount("FailingSyncFolder.py", source, point, {point + ".failing"}) {}

    // From now on the syncs of these folders (paths below the mount point,
    // beginning with "/"; "/" the mount point itself) fail, and only those.
    void failSyncOf(const std::vector<std::string>& folders) {
        std::ofstream control(point() + ".failing", std::ios::trunc);
        for (const std::string& folder : folders)
            control << folder << "\n";
    }
};

} // namespace CloudSyncTest
