#pragma once

// A folder shown at a mount point by one of the tests' FUSE pass-throughs
// (a Python script of this folder, run with fusepy), mounted by the
// constructor and unmounted by the destructor; every wait has a bound.
// Where FUSE, /usr/bin/python3 or its fusepy module is missing, or mounting
// is not allowed, nothing is mounted and reason() says why (for
// GTEST_SKIP). The mounts of the tests: FatLikeMount, PowerCutMount.

#include "ChildProcess.h"
#include "WaitUntil.h"

#include <Poco/File.h>

#include <memory>
#include <string>
#include <sys/mount.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <vector>

// <sys/mount.h> brings the kernel's BLOCK_SIZE macro, a name that Poco's
// digest engines (SHA1Engine) declare: a test may include both.
#ifdef BLOCK_SIZE
#undef BLOCK_SIZE
#endif

#ifndef CLOUDSYNC_TEST_SUPPORT_DIR
#error "CLOUDSYNC_TEST_SUPPORT_DIR names the folder of the FUSE scripts"
#endif

namespace CloudSyncTest {

class FuseFolderMount {
public:
    // Shows the folder `source` at `point` (both made when missing) through
    // the script `script` of this folder, given `source`, `point` and then
    // `arguments`; the child's output goes to `point` + ".log".
    FuseFolderMount(const std::string& script, const std::string& source, const std::string& point,
                    const std::vector<std::string>& arguments)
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
        std::vector<std::string> words{std::string(CLOUDSYNC_TEST_SUPPORT_DIR) + "/" + script, source, point};
        words.insert(words.end(), arguments.begin(), arguments.end());
        m_child.reset(new ChildProcess(python, {}, point + ".log", words));
        m_mounted = m_child->started() && waitUntil([&] { return isFuse() || !m_child->running(); }, 20000) &&
                    isFuse();
        if (!m_mounted)
            m_reason = "the FUSE folder could not be mounted: " + m_child->output();
    }

    // Unmounts as root does, else as its user does (fusermount -u); the
    // file system then ends.
    ~FuseFolderMount() {
        if (m_mounted && ::umount2(m_point.c_str(), 0) != 0 && ::umount2(m_point.c_str(), MNT_DETACH) != 0) {
            ChildProcess unmount("/bin/fusermount", {}, m_point + ".unmount", {"-u", "-z", m_point});
            unmount.waitForExit(20000);
        }
        if (m_child)
            m_child->waitForExit(20000);
    }

    FuseFolderMount(const FuseFolderMount&) = delete;
    FuseFolderMount& operator=(const FuseFolderMount&) = delete;

    bool mounted() const { return m_mounted; }
    const std::string& reason() const { return m_reason; }

protected:
    // The script's process (for its signals), and what it wrote.
    ChildProcess& child() { return *m_child; }
    const std::string& point() const { return m_point; }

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
