#pragma once

// A folder shown at a mount point as a FAT disk keeps it (FatLikeFolder.py, a
// FUSE pass-through): modification times in even seconds, rounded down, and
// chmod taken without effect or refused with ENOSYS. Mounted by the
// constructor, unmounted by the destructor (FuseFolderMount: where FUSE or
// fusepy is missing, nothing is mounted and reason() says why).

#include "FuseFolderMount.h"

#include <string>

namespace CloudSyncTest {

class FatLikeMount : public FuseFolderMount {
public:
    enum class Chmod {
        Ignored, // taken without effect, as a kernel FAT driver does
        Refused  // fails with ENOSYS, as some FUSE FAT drivers do
    };

    // Shows the folder `source` at `point` (both made when missing); the
    // child's output goes to `point` + ".log".
    FatLikeMount(const std::string& source, const std::string& point, Chmod chmod = Chmod::Ignored)
        : FuseFolderMount("FatLikeFolder.py", source, point,
                          {chmod == Chmod::Refused ? "--chmod=enosys" : "--chmod=ignore"}) {}
};

} // namespace CloudSyncTest
