#pragma once

// The mount layout of a network folder's local folder: which of its folders
// (the job folder itself and the folders of its rows) are mount points, and
// of which mount. A disk (or a folder, through a bind mount) mounted on a
// folder hides what the folder held, and one no longer mounted leaves the
// empty folder below it: either way the job's files there would read as
// deleted by the user, and with remote delete on they would be deleted on
// the server. A run therefore compares the layout now with the one recorded
// at its last completed run before it deletes anything (FOCompareLayout),
// and records the layout at the end of a completed run.
//
// Worked example, job folder "/home/u/Net" with the folders "photos" and
// "docs"; at the last completed run a USB stick was mounted on "photos":
//     recorded {complete, "photos" -> "dev:8:17,volume:4A1C-77E2 /"}
//     photos mounted as then                       -> no change
//     the stick not mounted (photos a plain folder) -> NotMounted "photos"
//     another stick in the same slot on photos     -> OtherMount "photos"
//     the same stick in another slot (dev:8:33)    -> no change
//     a disk mounted on docs too                   -> Mounted "docs"
//     /srv/docs of the job's own disk bound on docs -> Mounted "docs"
//     recorded "dev:8:17 /" (no volume id)         -> Unproven "photos"
// A share (or another file system without an id of its own) mounted on
// "docs" is recorded with the job's mark in it (FOJobMark.h):
//     recorded "docs" -> "mount:nfs4:srv:/export,mark:M /"
//     the share mounted again, the mark found      -> no change
//     another share named alike, no mark M in it   -> OtherMount "docs"
// During a run the places of the folders at its start are the reference:
// just before each deletion on the server the folders from the item up to
// the job folder are compared with them (FOChangeSinceStart).
//
// Free functions and a value type; FOMountTable reads the system's mount
// table once when made. Any thread.

#include "FOJobMark.h"
#include "FOLocalFiles.h"

#include <map>
#include <string>
#include <vector>

namespace Nuvaro {
namespace Sync {

// How a folder sits in the mount table now.
struct FOMountPlace {
    // What the path is (FOLocalKindOf; the job folder itself is read through
    // a link the user chose). Only a Folder has the fields below.
    FOLocalKind kind = FOLocalKind::Missing;
    // The root of a mount of its own: a disk, or a folder (a bind mount,
    // also one of the disk that holds the job folder).
    bool mountPoint = false;
    // The mount's identity (mountPoint only): its file system
    // (FOLocalDeviceOf's text), a blank and the folder of that file system
    // it shows ("/" for a whole disk), e.g. "fsid:6a1f0c33:9b2e4d10 /" or
    // "dev:254:0 /srv/docs"; the file system alone where the mount table
    // cannot be read. A file system without an id of its own on a device
    // number that is handed out anew at each mount ("dev:0:..": network
    // shares, FUSE) is named by its type and source in the mount table
    // instead ("mount:nfs4:server:/export /"), followed by the job's mark
    // where it was found in it (",mark:" + id; FOLookForMark), since that
    // name alone tells no two such file systems apart. A file system on a block
    // device carries the id the volume itself holds after its file system
    // (",volume:" + FOVolumeIdOf: "dev:7:0,volume:4A1C-77E2 /"): the device
    // number names the slot (a USB port, a loop device), not the stick in
    // it. Every part stays the same when the disk is mounted again, also
    // after a restart (unlike the mount's number).
    std::string identity;
    // The file system of the folder (FOLocalDeviceOf), filled for mount
    // points and where asked for (FOMountTable::placeOf).
    std::string device;
    // The kernel's number of the mount the folder is on (statx), 0 where it
    // is not known. Numbers are handed out again once a mount is gone: it
    // tells mounts apart within one run only.
    unsigned long long mountId = 0;
    // For the job folder and a mount point on a file system without an id
    // of its own (FONeedsMark): the id of the job's mark looked for in the
    // folder ("" when none was looked for) and what was found
    // (FOLookForMark). A mark found is part of the identity.
    std::string mark;
    FOMarkState markState = FOMarkState::Absent;
};

// The id that the volume holding the folder at path carries itself (the
// UUID or serial number of its file system, as the system's block-device
// identification library reads it from the volume, else the name of the
// volume's /dev/disk/by-uuid link), for a file system on a block device;
// "" for any other file system and where the volume's id cannot be read
// (no access to the device, no such link).
std::string FOVolumeIdOf(const std::string& path);

// The file system holding the folder at path (a link to a folder is
// followed) as a job records it: its FOLocalDeviceOf text, followed by
// ",volume:" and FOVolumeIdOf where that is known
// ("dev:7:0,volume:4A1C-77E2"); "" when the folder cannot be examined. A
// file system without an id of its own on a device number handed out anew
// at each mount (a network share, FUSE) is named as its mounts are, by its
// type and source and the folder of it shown at path
// ("mount:fuse:/srv/share /net" for the folder "net" of that share), so
// that the same share mounted again is the same file system whatever number
// it gets; its device number where the mount table does not tell
// (FOMountTable::fileSystemOf, on the mount table as it is now).
std::string FOFileSystemOf(const std::string& path);

// The identity of a mount (FOMountPlace::identity) from the file system of
// its folder (FOLocalDeviceOf), the folder of the file system it shows, its
// "mount:" + type + ":" + source ("" for either when the mount table does
// not tell), the id of its volume (FOVolumeIdOf, "" when none) and the id
// of the job's mark found in it (FOJobMark.h, "" when none).
//     "fsid:1:2", "/", "mount:ext4:/dev/sdb1", ""     -> "fsid:1:2 /"
//     "dev:0:52", "/", "mount:nfs4:srv:/export", ""   -> "mount:nfs4:srv:/export /"
//     "dev:8:17", "",  "", ""                         -> "dev:8:17"
//     "dev:7:0", "/", "mount:fuseblk:/dev/loop0", "4A1C-77E2"
//                                                     -> "dev:7:0,volume:4A1C-77E2 /"
//     "dev:0:52", "/net", "mount:fuse:/srv/share", "", "0123...cdef" (32 digits)
//                                                     -> "mount:fuse:/srv/share,mark:0123...cdef /net"
std::string FOMountIdentity(const std::string& device, const std::string& root, const std::string& source,
                            const std::string& volume = std::string(), const std::string& mark = std::string());

// True for an identity (or a file system, FOFileSystemOf) of a file system
// without an id of its own: named by its mount ("mount:...") or by a device
// number handed out at mount time ("dev:0:..."). Only such a file system
// carries the job's mark.
bool FONeedsMark(const std::string& identity);
// The id of the job's mark an identity names, "" when it names none.
std::string FOMarkOf(const std::string& identity);
// The identity with the mark of `id` ("" for none) in place of any it had.
std::string FOWithMark(const std::string& identity, const std::string& id);
// Looks for the mark of `id` in the folder base + "/" + relative of the
// place (FOReadJobMark), and notes it in the place: its id and what was
// found, and for a mount point the identity with the mark when it is there.
void FOLookForMark(FOMountPlace& place, const std::string& base, const std::string& relative,
                   const std::string& id);

// Whether a recorded identity (of a mount, or a file system as
// FOFileSystemOf gives it) and one read now name the same mount.
enum class FOMountMatch {
    Same,     // the same volume (or file system), showing the same folder
    Other,    // another volume, file system or folder
    Unproven, // the same file system, but only one of the two tells its
              // volume (a record written before volumes were known, or a
              // volume whose id cannot be read now), or a file system without
              // an id of its own recorded without the job's mark: the same
              // volume is not proven, nor another one
    Unmarked, // a file system without an id of its own of the same name,
              // whose mark can neither be read nor written now (a read-only
              // share, no permission): nothing on it is proven either way
};
// Both ids of the volume, where both tell one, decide (the same stick in
// another slot is the same); else the file systems, which must be equal,
// and Unproven when only one tells its volume. Where both tell the folder
// they show, it must be the same. An identity of an older record (the file
// system alone) is compared by its file system.
// A file system without an id of its own (FONeedsMark) is the same only by
// the same name (where both tell one) and the job's mark: a FUSE program
// names its mounts freely, and the kernel hands a freed device number to
// the next mount, so neither tells by itself. `markUnknown`: the mark of
// the file system now can neither be read nor written (Unmarked, unless
// its name differs). A record without a mark (written before marks, or by
// a run that could not write one), or one side named by a device number
// (the mount table not read), is Unproven; a mark recorded and not found
// now is another file system.
//     "fsid:1:2 /" , "fsid:1:2 /"                          -> Same
//     "fsid:1:2 /a", "fsid:1:2 /b"                         -> Other (another folder bound)
//     "fsid:1:2"   , "fsid:1:2 /b"                         -> Same (an older record)
//     "fsid:1:2 /" , "fsid:1:3 /"                          -> Other (another disk)
//     "dev:7:0,volume:A /", "dev:7:0,volume:B /"           -> Other (another stick, same slot)
//     "dev:7:0,volume:A /", "dev:8:1,volume:A /"           -> Same (the stick in another slot)
//     "dev:7:0 /"         , "dev:7:0,volume:A /"           -> Unproven
//     "mount:fuse:/s,mark:M /", "mount:fuse:/s,mark:M /"   -> Same (remounted, any number)
//     "mount:fuse:/s,mark:M /", "mount:fuse:/s /"          -> Other (without the job's mark)
//     "mount:fuse:/s /"   , "mount:fuse:/t,mark:M /"       -> Other (another share)
//     "mount:fuse:/s /"   , "mount:fuse:/s,mark:M /"       -> Unproven (recorded before marks)
//     "dev:0:41"          , "mount:fuse:/s,mark:M /"       -> Unproven (a number proves nothing)
//     "mount:fuse:/s,mark:M /", "mount:fuse:/s /", markUnknown -> Unmarked
FOMountMatch FOCompareMount(const std::string& recorded, const std::string& now, bool markUnknown = false);

// True when identity is of a form this program (or an older version of it)
// writes for a mount or a file system: "fsid:" and two words of 8
// hexadecimal digits, "dev:" and two numbers, each optionally followed by
// ",volume:" and an id (FOVolumeIdOf's characters), or "mount:" + type +
// ":" + source as the mount table shows them (no blank; any other byte);
// a file system without an id of its own optionally followed by ",mark:"
// and a mark's id; and optionally by a blank and the folder shown
// (beginning with "/", any bytes). A record holding any other text is
// damaged, and is not compared.
//     "fsid:0000abcd:00005678 /", "dev:7:0,volume:4A1C-77E2 /srv",
//     "mount:fuse:/srv/share /", "dev:8:17", "mount:fuse:/s\x01rc /a\tb",
//     "mount:fuse:/srv/share,mark:<32 hex digits> /"                -> true
//     "x", "", "fsid:1:2", "dev:8:17 srv", "garbage",
//     "fsid:0000abcd:00005678,mark:<32 hex digits>"                -> false
bool FOKnownIdentity(const std::string& identity);

// The system's mount table as this process sees it, read once from
// /proc/self/mountinfo (empty when it cannot be read).
class FOMountTable {
public:
    // How a mount point is found, best first (see placeOf); a table uses the
    // best one the system offers, at most `best` (tests ask for less).
    enum class Lookup {
        Kernel,  // statx names the folder's mount (Linux 5.8 and later)
        Table,   // the folder's real path among the mount points of the table
        Devices, // another device than the parent folder's (no bind mount of
                 // the same disk is seen, no folder of a disk told apart)
    };

    explicit FOMountTable(Lookup best = Lookup::Kernel);

    // How the folder at path sits now. A mount point is found by the mount
    // that statx names for the folder (STATX_MNT_ID: the folder is the root
    // of its mount, or on another mount than its parent) and the table gives
    // the folder of the file system that the mount shows. Where statx cannot
    // name the mount (an older kernel), the table is searched for the
    // folder's real path; where the table cannot be read either, a folder on
    // another device than its parent counts as a mount point, known by its
    // file system alone. followLink: the path itself may be a link to a
    // folder (the job folder); otherwise a link is no folder (kind Other).
    // withDevice: device is filled for a folder that is no mount point too.
    // The id of a mount point's volume is read here (FOVolumeIdOf).
    FOMountPlace placeOf(const std::string& path, bool followLink, bool withDevice = false) const;
    // FOFileSystemOf of the folder at path (a link to it followed), with
    // the mount that holds it found as placeOf finds a mount point's (or,
    // by the table, the one whose mount point is the longest leading part
    // of the folder's real path).
    std::string fileSystemOf(const std::string& path) const;

private:
    struct Mount {
        unsigned long long id = 0;
        std::string root;   // the folder of its file system that it shows
        std::string point;  // where it is mounted (a real path)
        std::string source; // "mount:" + type + ":" + source, as the table
                            // writes them (no blank); "" when not given
    };
    // The mount of the table with that number, or null.
    const Mount* byId(unsigned long long id) const;
    // The mount visible at the real path `point` (the last one mounted
    // there), or null.
    const Mount* atPoint(const std::string& point) const;
    // The mount visible at the real path `path` of a folder, mount point or
    // not (the last one mounted on the longest leading part), or null.
    const Mount* holding(const std::string& path) const;

    Lookup best;
    std::vector<Mount> mounts; // in the table's order
    bool read = false;
};

// The layout recorded for a job at its last completed run.
struct FOMountLayout {
    // True for a whole record of this program: every mount point among the
    // job folder and its folders then is listed, so a folder not listed was
    // none. False for a record of an older program, which listed only the
    // folders that lay on another file system than the folder holding them
    // (identity: the file system alone), for a damaged record (text that
    // does not read as one) or for no record at all: only the folders
    // listed are checked then, and a run deletes nothing on the server (it
    // cannot tell a folder covered by a disk since from one the user
    // emptied).
    bool complete = false;
    // True for text that is not wholly of the forms this program and its
    // older versions write (a line without a TAB, an identity of no known
    // form, FOKnownIdentity, a folder that is no folder of the job or not
    // UTF-8, a control character not escaped): it cannot tell which folders
    // were mount points, nor of which mounts. Such a record holds no mounts
    // and is not complete; it is not compared, and the run deletes nothing
    // on the server and records the layout afresh.
    bool damaged = false;
    // True when the mounts changed while the run that wrote this record was
    // under way (the run was refused): files of that run may have come down
    // onto a disk the record does not name, or been read from one, and their
    // rows were written. The record still says how the folders lay at the
    // last completed run, and is compared as such; the next run that goes
    // through deletes nothing on the server, as after a record not complete.
    bool changedInRun = false;
    // Path relative to the job folder ("" for the job folder itself) ->
    // FOMountPlace::identity.
    std::map<std::string, std::string> mounts;

    bool operator==(const FOMountLayout& other) const {
        return complete == other.complete && damaged == other.damaged && changedInRun == other.changedInRun &&
               mounts == other.mounts;
    }
    bool operator!=(const FOMountLayout& other) const { return !(*this == other); }
};

// A difference between the recorded layout and the folders now.
struct FOLayoutChange {
    enum class Kind {
        None,       // the layout is as recorded
        Missing,    // a folder that was a mount point is missing, or no folder
        NotMounted, // a folder that was a mount point is none now
        Mounted,    // a folder that was no mount point is one now
        OtherMount, // a mount point shows another disk or folder than then
                    // (during a run: a folder on another mount than at its start)
        Unproven,   // as recorded as far as the record tells, but a mount
                    // is not proven to be the same volume (FOMountMatch)
    };
    Kind kind = Kind::None;
    std::string folder; // relative to the job folder ("" for the job folder)
    std::string then;   // the recorded identity ("" for Mounted)
    std::string now;    // the identity now (Mounted, OtherMount)

    // What changed, in words, naming the folder by its local path `path`
    // and the moment compared with (`since`: "at the last run", or "at the
    // start of this run"), e.g. "a disk or folder is mounted on
    // /home/u/Net/docs now that was not mounted there at the last run".
    // The path and the identities are quoted with their control characters
    // and bytes that are not UTF-8 escaped (they come from the record and
    // the mount table).
    std::string describe(const std::string& path, const std::string& since = "at the last run") const;
};

// The first difference (in path order) between `recorded` and `now`, the
// places now of the job folder (""), of its folders and of the recorded
// mount points, by path relative to the job folder; Kind::None when there
// is none. A place that cannot be examined (kind Unknown), or a recorded
// one missing from `now`, is passed over: nothing below it is taken for
// deleted, as elsewhere. Recorded mount points are checked in either
// record; a complete record also finds folders mounted since (Mounted).
// An older record compares the file systems only (OtherMount; `now` must
// carry the devices of its folders). A change (any kind but Unproven) is
// found before a mount that is only not proven the same (Unproven: the
// first of them, when nothing changed). A place whose mark can neither be
// read nor written (markState Unknown) compares with markUnknown: of the
// same name it is no change, and the caller deletes nothing on it.
FOLayoutChange FOCompareLayout(const FOMountLayout& recorded, const std::map<std::string, FOMountPlace>& now);

// How one folder sits now (`now`) against the look at the start of the run
// (`then`; null when the folder was not looked at then), by the mount it is
// on: Kind::None when it is the same kind of item, a mount point as then or
// not, of the same identity, on the same mount (the kernel's number, where
// both looks have one) and file system, and holds the job's mark still
// where it held it then (the caller looks for it in `now`: FOLookForMark
// with then's id; a share swapped for another of the same name may get the
// same numbers). A folder not looked at then must be no mount point now.
// `gone`: the item a deletion is for, missing now since
// the user deleted it; for it only a mount point then counts (it must still
// be that mount). The change's folder is left to the caller.
//     then {Folder, plain, mount 40}, now {Folder, plain, mount 40}   -> None
//     then {Folder, plain, mount 40}, now {Folder, mount point}       -> Mounted
//     then {Folder, mount point "dev:7:0,volume:A /"}, now plain      -> NotMounted
//     then {Folder, plain, mount 40}, now {Folder, plain, mount 77}   -> OtherMount
FOLayoutChange FOChangeSinceStart(const FOMountPlace* then, const FOMountPlace& now, bool gone);

} // namespace Sync
} // namespace Nuvaro
