#pragma once

// A real disk that ignores letter case, for one test: a small exFAT image
// (mkfs.exfat) on a loop device (losetup), mounted through FUSE
// (mount.exfat-fuse) at a folder of the caller's. On it, a look for
// "report.txt" finds "Report.txt", as on USB sticks, SD cards and SMB
// shares. Unmounted, and the loop device given back, when the object goes.
//
// Where it cannot be made (no exfatprogs or exfat-fuse, no loop device, no
// FUSE, not allowed to mount), usable() is false and reason() says why:
//     ExfatDisk disk(tmp / "exfat");
//     if (!disk.usable())
//         GTEST_SKIP() << disk.reason();
//     tmp.write("exfat/Report.txt", "...");

#include <Poco/File.h>

#include <sys/mount.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace CloudSyncTest {

class ExfatDisk {
public:
    // The disk mounted at `point` (made when missing); its image lies
    // beside it, at `point` + ".img".
    explicit ExfatDisk(const std::string& point, int megabytes = 64) : m_point(point), m_image(point + ".img") {
        Poco::File(m_point).createDirectories();
        if (!run("command -v mkfs.exfat", nullptr) || !run("command -v mount.exfat-fuse", nullptr)) {
            m_reason = "an exFAT disk cannot be made here: mkfs.exfat or mount.exfat-fuse is missing "
                       "(exfatprogs, exfat-fuse)";
            return;
        }
        if (!run("test -c /dev/fuse", nullptr)) {
            m_reason = "an exFAT disk cannot be mounted here: no /dev/fuse";
            return;
        }
        if (!run("truncate -s " + std::to_string(megabytes) + "M '" + m_image + "' && mkfs.exfat '" + m_image + "'",
                 nullptr)) {
            m_reason = "mkfs.exfat failed on " + m_image;
            return;
        }
        std::string device;
        if (!run("losetup -f --show '" + m_image + "'", &device) || device.empty()) {
            m_reason = "no loop device can be had here (losetup -f --show failed)";
            return;
        }
        m_device = device;
        if (!run("mount.exfat-fuse -o allow_other '" + m_device + "' '" + m_point + "'", nullptr)) {
            m_reason = "mount.exfat-fuse could not mount " + m_device + " at " + m_point;
            return;
        }
        m_mounted = true;
    }
    ~ExfatDisk() {
        if (m_mounted && ::umount2(m_point.c_str(), 0) != 0)
            ::umount2(m_point.c_str(), MNT_DETACH);
        if (!m_device.empty())
            run("losetup -d '" + m_device + "'", nullptr);
        std::remove(m_image.c_str());
    }
    ExfatDisk(const ExfatDisk&) = delete;
    ExfatDisk& operator=(const ExfatDisk&) = delete;

    bool usable() const { return m_mounted; }
    const std::string& reason() const { return m_reason; }
    const std::string& path() const { return m_point; }

private:
    // Runs `command` in a shell, its error output dropped; true when it
    // exits 0. With `out`, its first line of output goes there.
    static bool run(const std::string& command, std::string* out) {
        FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
        if (!pipe)
            return false;
        std::string text;
        std::array<char, 256> buffer;
        while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe))
            text += buffer.data();
        const int status = ::pclose(pipe);
        if (out) {
            *out = text.substr(0, text.find('\n'));
        }
        return status == 0;
    }

    std::string m_point;
    std::string m_image;
    std::string m_device;
    std::string m_reason;
    bool m_mounted = false;
};

} // namespace CloudSyncTest
