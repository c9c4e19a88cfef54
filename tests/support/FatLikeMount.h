#pragma once

// A folder shown at a mount point as a FAT disk keeps it (FatLikeFolder.py, a
// FUSE pass-through): modification times in even seconds, rounded down, and
// chmod taken without effect or refused with ENOSYS. Mounted by the
// constructor, unmounted by the destructor; every wait has a bound. Where
// FUSE, /usr/bin/python3 or its fusepy module is missing, or mounting is not
// allowed, nothing is mounted and reason() says why (for GTEST_SKIP).

#include "ChildProcess.h"
#include "WaitUntil.h"

#include <Poco/File.h>

#include <memory>
#include <string>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <unistd.h>

#ifndef CLOUDSYNC_TEST_SUPPORT_DIR
#error "CLOUDSYNC_TEST_SUPPORT_DIR names the folder of FatLikeFolder.py"
#endif

namespace CloudSyncTest {

class FatLikeMount {
public:
    enum class Chmod {
        Ignored, // taken without effect, as a kernel FAT driver does
        Refused  // fails with ENOSYS, as some FUSE FAT drivers do
    };

    // Shows the folder `source` at `point` (both made when missing); the
    // child's output goes to `point` + ".log".
    FatLikeMount(const std::string& source, const std::string& point, Chmod chmod = Chmod::Ignored)
        : m_point(point) {
        Poco::File(source).createDirectories();
        Poco::File(point).createDirectories();
        const std::string python = "/usr/bin/python3";
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            m_reason = "FUSE is not available here (/dev/fuse)";
            return;
        }
        if (::access(python.c_str(), X_OK) != 0) {
            m_reason = python + " is missing";
            return;
        }
        {
            ChildProcess check(python, {}, point + ".check", {"-c", "import fusepy"});
            if (!check.started() || check.waitForExit(20000) != 0) {
                m_reason = "the Python module fusepy is missing (Debian package python3-fusepy)";
                return;
            }
        }
        m_child.reset(new ChildProcess(python, {}, point + ".log",
                                       {std::string(CLOUDSYNC_TEST_SUPPORT_DIR) + "/FatLikeFolder.py", source, point,
                                        chmod == Chmod::Refused ? "--chmod=enosys" : "--chmod=ignore"}));
        m_mounted = m_child->started() && waitUntil([&] { return isFuse() || !m_child->running(); }, 20000) &&
                    isFuse();
        if (!m_mounted)
            m_reason = "the FUSE folder could not be mounted: " + m_child->output();
    }

    // Unmounts as root does, else as its user does (fusermount -u); the
    // file system then ends.
    ~FatLikeMount() {
        if (m_mounted && ::umount2(m_point.c_str(), 0) != 0 && ::umount2(m_point.c_str(), MNT_DETACH) != 0) {
            ChildProcess unmount("/bin/fusermount", {}, m_point + ".unmount", {"-u", "-z", m_point});
            unmount.waitForExit(20000);
        }
        if (m_child)
            m_child->waitForExit(20000);
    }

    FatLikeMount(const FatLikeMount&) = delete;
    FatLikeMount& operator=(const FatLikeMount&) = delete;

    bool mounted() const { return m_mounted; }
    const std::string& reason() const { return m_reason; }

private:
    bool isFuse() const {
        struct statfs disk;
        return ::statfs(m_point.c_str(), &disk) == 0 && static_cast<long>(disk.f_type) == 0x65735546;
    }

    std::string m_point;
    std::string m_reason;
    bool m_mounted = false;
    std::unique_ptr<ChildProcess> m_child;
};

} // namespace CloudSyncTest
