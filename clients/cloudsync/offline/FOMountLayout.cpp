#include "FOMountLayout.h"

#include "FOPathHelpers.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

// statx names the mount of a path since Linux 5.8; the numbers are fixed by
// the kernel, whatever the headers at hand know of them.
#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif
#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace Nuvaro {
namespace Sync {

namespace {

const char* const kMountTable = "/proc/self/mountinfo";

// The mount table writes a blank, TAB, line feed and backslash in a path as
// "\" and three octal digits.
std::string unescapedMountPath(const std::string& text) {
    std::string out;
    for (std::string::size_type i = 0; i < text.size(); ++i) {
        const bool escape = text[i] == '\\' && i + 3 < text.size() &&
                            text.substr(i + 1, 3).find_first_not_of("01234567") == std::string::npos;
        if (escape) {
            out += static_cast<char>(std::strtol(text.substr(i + 1, 3).c_str(), nullptr, 8));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// What statx tells of the mount of a folder.
struct MountOfFolder {
    bool known = false; // the kernel named the mount
    unsigned long long id = 0;
    bool root = false; // the folder is the root of that mount
};

#ifdef STATX_TYPE
// The mount number that statx wrote: stx_mnt_id, 8 bytes at offset 0x90 of
// the kernel's structure (read by offset, since older headers call that
// place padding).
unsigned long long mountIdOf(const struct statx& info) {
    static_assert(sizeof(struct statx) >= 0x98, "struct statx holds the mount number at 0x90");
    std::uint64_t id = 0;
    std::memcpy(&id, reinterpret_cast<const char*>(&info) + 0x90, sizeof(id));
    return id;
}

bool statxMount(const std::string& path, bool followLink, struct statx& info) {
    std::memset(&info, 0, sizeof(info));
    const int flags = followLink ? 0 : AT_SYMLINK_NOFOLLOW;
    return ::statx(AT_FDCWD, path.c_str(), flags, STATX_TYPE | STATX_MNT_ID, &info) == 0 &&
           (info.stx_mask & STATX_MNT_ID) != 0;
}
#endif

MountOfFolder mountOfFolder(const std::string& path, bool followLink) {
    MountOfFolder found;
#ifdef STATX_TYPE
    struct statx info;
    if (!statxMount(path, followLink, info))
        return found;
    found.id = mountIdOf(info);
    if ((info.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
        found.root = (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
        found.known = true;
        return found;
    }
    // "folder/.." is the folder's parent, also across a mount.
    struct statx parent;
    if (!statxMount(FORemoveEndingSlash(path) + "/..", true, parent))
        return found;
    found.root = mountIdOf(parent) != found.id;
    found.known = true;
#else
    (void)path;
    (void)followLink;
#endif
    return found;
}

// The folder lies on another device than its parent (the last resort).
bool otherDeviceThanParent(const std::string& path) {
    struct stat own {};
    struct stat parent {};
    return ::stat(path.c_str(), &own) == 0 &&
           ::stat((FORemoveEndingSlash(path) + "/..").c_str(), &parent) == 0 && own.st_dev != parent.st_dev;
}

std::string realPathOf(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

// The two parts of an identity: the file system, and the folder it shows
// ("" when the identity does not tell).
std::pair<std::string, std::string> identityParts(const std::string& identity) {
    const std::string::size_type blank = identity.find(' ');
    if (blank == std::string::npos)
        return {identity, std::string()};
    return {identity.substr(0, blank), identity.substr(blank + 1)};
}

} // namespace

std::string FOMountIdentity(const std::string& device, const std::string& root, const std::string& source) {
    // Device numbers of major 0 are handed out at each mount.
    const bool renumbered = device.compare(0, 6, "dev:0:") == 0;
    const std::string fileSystem = renumbered && !source.empty() ? source : device;
    return root.empty() ? fileSystem : fileSystem + " " + root;
}

bool FOSameMount(const std::string& recorded, const std::string& now) {
    const auto then = identityParts(recorded);
    const auto current = identityParts(now);
    if (then.first != current.first)
        return false;
    return then.second.empty() || current.second.empty() || then.second == current.second;
}

// ---- The mount table ----

FOMountTable::FOMountTable(Lookup best_) : best(best_) {
    if (best == Lookup::Devices)
        return;
    std::ifstream in(kMountTable);
    if (!in)
        return;
    // "36 35 98:0 /srv/docs /home/u/Net/docs rw,noatime master:1 - ext4 /dev/sda1 rw":
    // number, parent, device, root, mount point, options, optional fields up
    // to "-", type, source, options.
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Mount mount;
        std::string parent, device, root, point, field, type, source;
        if (!(fields >> mount.id >> parent >> device >> root >> point))
            continue;
        mount.root = unescapedMountPath(root);
        mount.point = unescapedMountPath(point);
        while (fields >> field && field != "-") {
        }
        if (field == "-" && fields >> type >> source)
            mount.source = "mount:" + type + ":" + source;
        mounts.push_back(mount);
    }
    read = !mounts.empty();
}

const FOMountTable::Mount* FOMountTable::byId(unsigned long long id) const {
    for (const Mount& mount : mounts)
        if (mount.id == id)
            return &mount;
    return nullptr;
}

const FOMountTable::Mount* FOMountTable::atPoint(const std::string& point) const {
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it)
        if (it->point == point)
            return &*it;
    return nullptr;
}

FOMountPlace FOMountTable::placeOf(const std::string& path, bool followLink, bool withDevice) const {
    FOMountPlace place;
    place.kind = FOLocalKindOf(path, followLink);
    if (place.kind != FOLocalKind::Folder)
        return place;
    const Mount* mount = nullptr;
    const MountOfFolder kernel = best == Lookup::Kernel ? mountOfFolder(path, followLink) : MountOfFolder();
    if (kernel.known) {
        place.mountPoint = kernel.root;
        if (kernel.root)
            mount = byId(kernel.id);
    } else if (read) {
        mount = atPoint(realPathOf(path));
        place.mountPoint = mount != nullptr;
    } else {
        place.mountPoint = otherDeviceThanParent(path);
    }
    if (place.mountPoint || withDevice) {
        place.device = FOLocalDeviceOf(path);
        if (place.device.empty()) {
            // Gone or unreadable since: not known.
            place = FOMountPlace();
            place.kind = FOLocalKind::Unknown;
            return place;
        }
    }
    if (place.mountPoint)
        place.identity = mount ? FOMountIdentity(place.device, mount->root, mount->source) : place.device;
    return place;
}

// ---- The comparison ----

std::string FOLayoutChange::describe(const std::string& path) const {
    switch (kind) {
    case Kind::None:
        break;
    case Kind::Missing:
        return "the folder " + path + ", a mount point at the last run, is missing";
    case Kind::NotMounted:
        return "nothing is mounted on " + path + " now, which was a mount point at the last run (what was "
               "mounted there is away: its files would read as deleted)";
    case Kind::Mounted:
        return "a disk or folder is mounted on " + path + " now that was not mounted there at the last run (it "
               "hides the files the folder held)";
    case Kind::OtherMount:
        return "another disk or folder is mounted on " + path + " than at the last run: " + now + " now, " + then +
               " then";
    }
    return std::string();
}

FOLayoutChange FOCompareLayout(const FOMountLayout& recorded, const std::map<std::string, FOMountPlace>& now) {
    FOLayoutChange change;
    for (const auto& examined : now) {
        const FOMountPlace& place = examined.second;
        if (place.kind == FOLocalKind::Unknown)
            continue; // not known now: nothing below it is taken for deleted
        change.folder = examined.first;
        const auto mount = recorded.mounts.find(examined.first);
        if (mount == recorded.mounts.end()) {
            if (recorded.complete && place.kind == FOLocalKind::Folder && place.mountPoint) {
                change.kind = FOLayoutChange::Kind::Mounted;
                change.now = place.identity;
                return change;
            }
            continue;
        }
        change.then = mount->second;
        if (place.kind != FOLocalKind::Folder) {
            change.kind = FOLayoutChange::Kind::Missing;
            return change;
        }
        if (recorded.complete && !place.mountPoint) {
            change.kind = FOLayoutChange::Kind::NotMounted;
            return change;
        }
        // An older record knows the file system alone (FOLocalDeviceOf):
        // compared with the folder's own, mount point or not.
        change.now = recorded.complete ? place.identity : place.device;
        if (!change.now.empty() && !FOSameMount(mount->second, change.now)) {
            change.kind = FOLayoutChange::Kind::OtherMount;
            return change;
        }
    }
    return FOLayoutChange();
}

} // namespace Sync
} // namespace Nuvaro
