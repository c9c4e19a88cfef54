#include "FOMountLayout.h"

#include "FOPathHelpers.h"

#include "NuvaroUtil.h"

#include <blkid.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cctype>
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

// True when the real path `path` is the mount point `point` or below it;
// `rest` is then its place below the point ("" for the point itself,
// "/a/b" below it).
bool atOrBelow(const std::string& point, const std::string& path, std::string& rest) {
    if (point == "/") {
        rest = path == "/" ? std::string() : path;
        return !path.empty() && path[0] == '/';
    }
    if (path.compare(0, point.size(), point) != 0 || (path.size() > point.size() && path[point.size()] != '/'))
        return false;
    rest = path.substr(point.size());
    return true;
}

const char* const kVolumeMark = ",volume:";
const char* const kMountMark = "mount:";
const char* const kJobMark = ",mark:";

// Device numbers of major 0 are handed out at each mount: to file systems
// on no block device (network shares, FUSE, the kernel's own).
bool handedOutNumber(const std::string& fileSystem) {
    return fileSystem.compare(0, 6, "dev:0:") == 0;
}

// A file system named by its mount's type and source.
bool namedByMount(const std::string& fileSystem) {
    return fileSystem.compare(0, std::strlen(kMountMark), kMountMark) == 0;
}

bool hexDigits(const std::string& text, std::string::size_type at, std::string::size_type count) {
    if (text.size() < at + count)
        return false;
    for (std::string::size_type i = at; i < at + count; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

// A number of at least one decimal digit from `at` up to `end`.
bool decimalDigits(const std::string& text, std::string::size_type at, std::string::size_type end) {
    if (at >= end || end > text.size())
        return false;
    for (std::string::size_type i = at; i < end; ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return false;
    return true;
}

// A share: a file system named by its mount, or by a number handed out at
// mount time; one without an id of its own.
bool isShare(const std::string& fileSystem) {
    return handedOutNumber(fileSystem) || namedByMount(fileSystem);
}

// The file system part of an identity, in one of the forms FOLocalDeviceOf
// and FOMountIdentity write: "fsid:%08x:%08x", "dev:%u:%u" or "mount:" +
// type + ":" + source as the mount table gives them (no blank: the table
// writes one as "\040"; any other byte, a control character too, as the
// mount's program chose it).
bool knownFileSystem(const std::string& fileSystem) {
    if (fileSystem.compare(0, 5, "fsid:") == 0)
        return fileSystem.size() == 22 && hexDigits(fileSystem, 5, 8) && fileSystem[13] == ':' &&
               hexDigits(fileSystem, 14, 8);
    if (fileSystem.compare(0, 4, "dev:") == 0) {
        const std::string::size_type colon = fileSystem.find(':', 4);
        return colon != std::string::npos && decimalDigits(fileSystem, 4, colon) &&
               decimalDigits(fileSystem, colon + 1, fileSystem.size());
    }
    if (!namedByMount(fileSystem))
        return false;
    const std::string::size_type start = std::strlen(kMountMark);
    const std::string::size_type colon = fileSystem.find(':', start);
    return colon != std::string::npos && colon != start && colon + 1 < fileSystem.size() &&
           fileSystem.find(' ') == std::string::npos && fileSystem.find('\0') == std::string::npos;
}

// The parts of an identity: the file system, the id of its volume (with
// whether it tells one), the id of the job's mark ("" when none) and the
// folder it shows ("" when the identity does not tell). The mark is the
// last part of the file system's text, so that a mount's source (which its
// program names freely) never hides it; a volume belongs to a file system
// on a block device only, so a source holding ",volume:" is just its text.
struct IdentityParts {
    std::string fileSystem;
    bool hasVolume = false;
    std::string volume;
    std::string mark;
    bool hasMarkText = false; // ",mark:" ends the file system's text
    std::string root;
};
IdentityParts identityParts(const std::string& identity) {
    IdentityParts parts;
    const std::string::size_type blank = identity.find(' ');
    parts.fileSystem = identity.substr(0, blank);
    if (blank != std::string::npos)
        parts.root = identity.substr(blank + 1);
    const std::string::size_type markAt = parts.fileSystem.rfind(kJobMark);
    if (markAt != std::string::npos) {
        const std::string id = parts.fileSystem.substr(markAt + std::strlen(kJobMark));
        if (FOIsJobMarkId(id)) {
            parts.mark = id;
            parts.fileSystem.erase(markAt);
        } else {
            parts.hasMarkText = true;
        }
    }
    if (namedByMount(parts.fileSystem))
        return parts;
    const std::string::size_type mark = parts.fileSystem.find(kVolumeMark);
    if (mark != std::string::npos) {
        parts.hasVolume = true;
        parts.volume = parts.fileSystem.substr(mark + std::strlen(kVolumeMark));
        parts.fileSystem.erase(mark);
    }
    return parts;
}

// A volume id as a record keeps it: the characters UUIDs and serial numbers
// are written with (no blank or comma, which separate the parts of an
// identity); anything else is left out.
std::string cleanVolumeId(const std::string& id) {
    std::string out;
    for (char c : id)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')
            out += c;
    return out;
}

// The device node of the block device `device`: "/dev/" and the name the
// kernel gives it, when that node is this block device; "" otherwise.
std::string deviceNodeOf(dev_t device) {
    std::ifstream in("/sys/dev/block/" + std::to_string(major(device)) + ":" + std::to_string(minor(device)) +
                     "/uevent");
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 8, "DEVNAME=") != 0)
            continue;
        const std::string node = "/dev/" + line.substr(8);
        struct stat info {};
        if (::stat(node.c_str(), &info) == 0 && S_ISBLK(info.st_mode) && info.st_rdev == device)
            return node;
    }
    return std::string();
}

// The UUID (or serial number) that the file system on the block device
// holds, read from the volume itself; "" when it cannot be read.
std::string probedVolumeId(const std::string& node) {
    blkid_probe probe = blkid_new_probe_from_filename(node.c_str());
    if (!probe)
        return std::string();
    blkid_probe_enable_superblocks(probe, 1);
    blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID);
    std::string id;
    const char* value = nullptr;
    std::size_t length = 0;
    if (blkid_do_safeprobe(probe) == 0 && blkid_probe_lookup_value(probe, "UUID", &value, &length) == 0 && value)
        id = value;
    blkid_free_probe(probe);
    return id;
}

// The name of the /dev/disk/by-uuid link to the block device (the system
// keeps these links for every user); "" when there is none.
std::string linkedVolumeId(dev_t device) {
    const std::string folder = "/dev/disk/by-uuid";
    DIR* links = ::opendir(folder.c_str());
    if (!links)
        return std::string();
    std::string id;
    while (const struct dirent* entry = ::readdir(links)) {
        const std::string name = entry->d_name;
        struct stat info {};
        if (name != "." && name != ".." && ::stat((folder + "/" + name).c_str(), &info) == 0 &&
            S_ISBLK(info.st_mode) && info.st_rdev == device) {
            id = name;
            break;
        }
    }
    ::closedir(links);
    return id;
}

} // namespace

std::string FOVolumeIdOf(const std::string& path) {
    struct stat info {};
    // Device numbers of major 0 belong to file systems on no block device.
    if (path.empty() || ::stat(path.c_str(), &info) != 0 || major(info.st_dev) == 0)
        return std::string();
    const std::string node = deviceNodeOf(info.st_dev);
    std::string id = node.empty() ? std::string() : cleanVolumeId(probedVolumeId(node));
    if (id.empty())
        id = cleanVolumeId(linkedVolumeId(info.st_dev));
    return id;
}

std::string FOFileSystemOf(const std::string& path) {
    return FOMountTable().fileSystemOf(path);
}

std::string FOMountIdentity(const std::string& device, const std::string& root, const std::string& source,
                            const std::string& volume, const std::string& mark) {
    std::string fileSystem = handedOutNumber(device) && !source.empty() ? source : device;
    if (!volume.empty())
        fileSystem += kVolumeMark + volume;
    if (!mark.empty())
        fileSystem += kJobMark + mark;
    return root.empty() ? fileSystem : fileSystem + " " + root;
}

bool FONeedsMark(const std::string& identity) {
    return isShare(identityParts(identity).fileSystem);
}

std::string FOMarkOf(const std::string& identity) {
    return identityParts(identity).mark;
}

std::string FOWithMark(const std::string& identity, const std::string& id) {
    const std::string::size_type blank = identity.find(' ');
    std::string fileSystem = identity.substr(0, blank);
    const std::string rest = blank == std::string::npos ? std::string() : identity.substr(blank);
    const std::string had = identityParts(identity).mark;
    if (!had.empty())
        fileSystem.erase(fileSystem.size() - std::strlen(kJobMark) - had.size());
    if (!id.empty())
        fileSystem += kJobMark + id;
    return fileSystem + rest;
}

void FOLookForMark(FOMountPlace& place, const std::string& base, const std::string& relative,
                   const std::string& id) {
    place.mark = id;
    place.markState = FOReadJobMark(base, relative, id);
    if (place.mountPoint)
        place.identity = FOWithMark(place.identity, place.markState == FOMarkState::Present ? id : std::string());
}

FOMountMatch FOCompareMount(const std::string& recorded, const std::string& now, bool markUnknown) {
    const IdentityParts then = identityParts(recorded);
    const IdentityParts current = identityParts(now);
    if (!then.root.empty() && !current.root.empty() && then.root != current.root)
        return FOMountMatch::Other;
    const bool thenShare = isShare(then.fileSystem);
    const bool nowShare = isShare(current.fileSystem);
    if (thenShare || nowShare) {
        if (thenShare != nowShare)
            return FOMountMatch::Other;
        if (namedByMount(then.fileSystem) && namedByMount(current.fileSystem) &&
            then.fileSystem != current.fileSystem)
            return FOMountMatch::Other; // another name is another file system
        if (markUnknown)
            return FOMountMatch::Unmarked;
        if (then.mark.empty())
            return FOMountMatch::Unproven; // the name alone proves nothing
        if (then.mark != current.mark)
            return FOMountMatch::Other; // without the job's mark
        // A number handed out at mount time on either side: the name is
        // not known both times (the mount table could not be read).
        return then.fileSystem == current.fileSystem ? FOMountMatch::Same : FOMountMatch::Unproven;
    }
    if (then.hasVolume && current.hasVolume)
        return then.volume == current.volume ? FOMountMatch::Same : FOMountMatch::Other;
    if (then.fileSystem != current.fileSystem)
        return FOMountMatch::Other;
    return then.hasVolume == current.hasVolume ? FOMountMatch::Same : FOMountMatch::Unproven;
}

bool FOKnownIdentity(const std::string& identity) {
    const IdentityParts parts = identityParts(identity);
    if (identity.find(' ') != std::string::npos && (parts.root.empty() || parts.root[0] != '/'))
        return false;
    if (parts.hasVolume && (parts.volume.empty() || cleanVolumeId(parts.volume) != parts.volume))
        return false;
    // A mark is kept only in a file system without an id of its own; in a
    // text of another form, ",mark:" is no part this program writes.
    if ((!parts.mark.empty() || parts.hasMarkText) && !isShare(parts.fileSystem))
        return false;
    return knownFileSystem(parts.fileSystem);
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
            mount.source = kMountMark + type + ":" + source;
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

const FOMountTable::Mount* FOMountTable::holding(const std::string& path) const {
    const Mount* found = nullptr;
    std::string rest;
    for (const Mount& mount : mounts) {
        // The longest mount point wins, and of equal ones the last mounted.
        if (atOrBelow(mount.point, path, rest) && (!found || mount.point.size() >= found->point.size()))
            found = &mount;
    }
    return found;
}

std::string FOMountTable::fileSystemOf(const std::string& path) const {
    const std::string device = FOLocalDeviceOf(path);
    if (!handedOutNumber(device))
        return device.empty() ? device : FOMountIdentity(device, "", "", FOVolumeIdOf(path));
    const std::string real = realPathOf(path);
    const Mount* mount = nullptr;
    const MountOfFolder kernel = best == Lookup::Kernel ? mountOfFolder(path, true) : MountOfFolder();
    if (kernel.id != 0)
        mount = byId(kernel.id);
    if (!mount && read && !real.empty())
        mount = holding(real);
    if (!mount || mount->source.empty())
        return device;
    // The folder of the file system shown at path: the mount's root, and
    // path's place below the mount point.
    std::string shown = mount->root;
    std::string rest;
    if (atOrBelow(mount->point, real, rest) && !rest.empty())
        shown = (shown == "/" ? std::string() : shown) + rest;
    return FOMountIdentity(device, shown, mount->source);
}

FOMountPlace FOMountTable::placeOf(const std::string& path, bool followLink, bool withDevice) const {
    FOMountPlace place;
    place.kind = FOLocalKindOf(path, followLink);
    if (place.kind != FOLocalKind::Folder)
        return place;
    const Mount* mount = nullptr;
    const MountOfFolder kernel = best == Lookup::Kernel ? mountOfFolder(path, followLink) : MountOfFolder();
    if (kernel.known) {
        place.mountId = kernel.id;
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
        place.identity = FOMountIdentity(place.device, mount ? mount->root : std::string(),
                                         mount ? mount->source : std::string(), FOVolumeIdOf(path));
    return place;
}

// ---- The comparison ----

std::string FOLayoutChange::describe(const std::string& rawPath, const std::string& since) const {
    // The folder and the identities come from the record and the mount
    // table: quoted with what they may hold of control characters and other
    // bytes escaped.
    const std::string path = Nuvaro::Util::escapedUtf8(rawPath);
    const std::string then = Nuvaro::Util::escapedUtf8(this->then);
    const std::string now = Nuvaro::Util::escapedUtf8(this->now);
    switch (kind) {
    case Kind::None:
        break;
    case Kind::Missing:
        return "the folder " + path + (then.empty() ? "" : ", a mount point " + since + ",") + " is missing";
    case Kind::NotMounted:
        return "nothing is mounted on " + path + " now, which was a mount point " + since +
               " (what was mounted there is away: its files would read as deleted)";
    case Kind::Mounted:
        return "a disk or folder is mounted on " + path + " now that was not mounted there " + since +
               " (it hides the files the folder held)";
    case Kind::OtherMount:
        return "another disk or folder is mounted on " + path + " than " + since + ": " + now + " now, " + then +
               " then";
    case Kind::Unproven:
        return "the disk mounted on " + path + " is not proven to be the one mounted there " + since + " (" + now +
               " now, " + then +
               (FONeedsMark(this->then) ? " then: a share is known by the job's mark in it, which was not recorded then)"
                                         : " then: the id of its volume is not known both times)");
    }
    return std::string();
}

FOLayoutChange FOCompareLayout(const FOMountLayout& recorded, const std::map<std::string, FOMountPlace>& now) {
    FOLayoutChange unproven;
    for (const auto& examined : now) {
        const FOMountPlace& place = examined.second;
        if (place.kind == FOLocalKind::Unknown)
            continue; // not known now: nothing below it is taken for deleted
        FOLayoutChange change;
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
        if (change.now.empty())
            continue;
        const FOMountMatch match =
            FOCompareMount(mount->second, change.now, place.markState == FOMarkState::Unknown);
        if (match == FOMountMatch::Other) {
            change.kind = FOLayoutChange::Kind::OtherMount;
            return change;
        }
        if (match == FOMountMatch::Unproven && unproven.kind == FOLayoutChange::Kind::None) {
            unproven = change;
            unproven.kind = FOLayoutChange::Kind::Unproven;
        }
    }
    return unproven;
}

FOLayoutChange FOChangeSinceStart(const FOMountPlace* then, const FOMountPlace& now, bool gone) {
    typedef FOLayoutChange::Kind Kind;
    FOLayoutChange change;
    const bool wasFolder = then && then->kind == FOLocalKind::Folder;
    const bool wasMountPoint = wasFolder && then->mountPoint;
    if (gone && !wasMountPoint)
        return change; // the user's deletion
    change.then = wasMountPoint ? then->identity : std::string();
    change.now = now.kind == FOLocalKind::Folder && now.mountPoint ? now.identity : std::string();
    if (now.kind != FOLocalKind::Folder)
        change.kind = Kind::Missing;
    else if (!wasFolder)
        change.kind = now.mountPoint ? Kind::Mounted : Kind::None;
    else if (wasMountPoint != now.mountPoint)
        change.kind = now.mountPoint ? Kind::Mounted : Kind::NotMounted;
    else if (now.mountPoint && then->identity != now.identity)
        change.kind = Kind::OtherMount;
    else if ((then->mountId != 0 && now.mountId != 0 && then->mountId != now.mountId) ||
             (!then->device.empty() && !now.device.empty() && then->device != now.device)) {
        // Another mount holds it: one mounted or unmounted above it.
        change.kind = Kind::OtherMount;
        change.then = then->device + " (mount " + std::to_string(then->mountId) + ")";
        change.now = now.device + " (mount " + std::to_string(now.mountId) + ")";
    } else if (then->markState == FOMarkState::Present && now.markState != FOMarkState::Present) {
        // The same name and numbers, but not the file system that held the
        // job's mark: another share mounted in its place.
        change.kind = Kind::OtherMount;
        change.then = FOWithMark(then->identity.empty() ? then->device : then->identity, then->mark);
        change.now = now.identity.empty() ? now.device : now.identity;
        if (now.markState == FOMarkState::Unknown)
            change.now += " (its mark cannot be read)";
    }
    return change;
}

} // namespace Sync
} // namespace Nuvaro
