#pragma once

// A folder shown at a mount point as a disk a power cut can hit
// (PowerCutFolder.py, a FUSE pass-through). It keeps what the disk would
// still hold after a cut: each file's bytes, mode and times at its last
// fsync (a file never fsynced comes back empty), and each folder's entries
// at its last fsync (the renames, creations and removals since are lost), or
// with Loses::Data only the data (the folders keep every change, as a
// journal that commits renames but not the data before them does).
// Everything in the folder when it is mounted, and after each cut() or
// syncAll(), counts as synced. Mounted by the constructor, unmounted by the
// destructor (FuseFolderMount: where FUSE or fusepy is missing, nothing is
// mounted and reason() says why).
//
//     PowerCutMount disk(tmp / "backing", tmp / "net");
//     ... the client writes into tmp/net and is killed ...
//     ASSERT_TRUE(disk.cut());  // tmp/net now holds what the disk kept

#include "FuseFolderMount.h"
#include "TempFolder.h"
#include "WaitUntil.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace CloudSyncTest {

class PowerCutMount : public FuseFolderMount {
public:
    enum class Loses {
        Everything, // unsynced data and the folder changes since their sync
        Data        // unsynced data only
    };

    PowerCutMount(const std::string& source, const std::string& point, Loses loses = Loses::Everything)
        : FuseFolderMount("PowerCutFolder.py", source, point,
                          {point + ".state", loses == Loses::Data ? "--lose=data" : "--lose=all"}) {}

    // The power cut: the folder holds afterwards what the disk kept. True
    // once it was carried out (within 20 s).
    bool cut() { return signalAndWait(SIGUSR1, m_cuts + 1, m_syncs) && (++m_cuts, true); }
    // Everything the folder holds now counts as synced (a sync of the whole
    // disk). True once it was carried out (within 20 s).
    bool syncAll() { return signalAndWait(SIGUSR2, m_cuts, m_syncs + 1) && (++m_syncs, true); }
    // From now on a sync of each of these folders (paths relative to the
    // mount point, "" for the mount point itself) fails with EIO and keeps
    // nothing, as on a failing disk; an empty list lets every sync work
    // again. Takes effect at once.
    void failFolderSyncs(const std::vector<std::string>& folders) { list("failing-syncs", folders); }
    // From now on each of these folders (named as for failFolderSyncs)
    // cannot be opened to be read, for root too: EACCES, as for a folder
    // without read permission (a drop folder). It may still be passed
    // through and its files opened. An empty list lets every folder be read
    // again. Takes effect at once.
    void refuseReading(const std::vector<std::string>& folders) { list("unreadable", folders); }

private:
    // Replaces the script's list of folders `kind` (read at each use).
    void list(const std::string& kind, const std::vector<std::string>& folders) {
        std::string lines;
        for (const std::string& folder : folders)
            lines += "/" + folder + "\n";
        const std::string file = point() + ".state." + kind;
        std::ofstream(file + ".new", std::ios::binary | std::ios::trunc) << lines;
        std::rename((file + ".new").c_str(), file.c_str());
    }

    bool signalAndWait(int number, int cuts, int syncs) {
        if (!mounted())
            return false;
        const std::string expected = "cuts " + std::to_string(cuts) + " syncs " + std::to_string(syncs) + "\n";
        child().signal(number);
        return waitUntil([&] { return TempFolder::read(point() + ".state") == expected; }, 20000);
    }

    int m_cuts = 0;
    int m_syncs = 0;
};

} // namespace CloudSyncTest
