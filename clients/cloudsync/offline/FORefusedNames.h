#pragma once

// The server files whose names a network folder's disk refused (the file a
// download writes could not be created under the name, or renamed to it:
// exFAT and FAT take no ":" or "?", and no disk takes a name longer than
// its folder entries), remembered from run to run of the jobs, so that such
// a file is not fetched, nor told to the user, at every run. The run asks
// before it queues a download (refusedBefore) and notes what it found
// (remember); what a refusal is never reaches the job's rows, so nothing
// remembered here can read as a file that was here, or lead to a deletion.
//
// Worked example, job "/media/stick/net" on an exFAT stick (volume A):
//     run 1: "/user1/net/12:30 notes.txt" (120 bytes, 10:00:00) cannot be
//            created: remember(.., {120, 10:00:00, A}) -> true (new: told)
//     run 2: refusedBefore(.., {120, 10:00:00, A})     -> true (passed over)
//     edited on the server to 130 bytes:
//            refusedBefore(.., {130, 10:05:00, A})     -> false (tried again)
//            refused again: remember(..)               -> false (told already)
//     the job started afresh on the same path of another disk B:
//            refusedBefore(.., {130, 10:05:00, B})     -> false (tried again)
//     renamed on the server to "12-30 notes.txt": the old name is no longer
//            listed: keepOnly forgets it, and the new name comes down.
//
// Kept in this process only (the job manager lives as long as it): after a
// restart a refused name is tried once more, which costs no download where
// the disk refuses the download's temporary file already (the run finds
// that out before it asks the server), and it is told once more. A file is
// remembered by its job (the job's local folder) and its server path, with
// the server's version as listed (size and whole second) and the disk that
// refused it, as the jobs know their disks: the id of the volume, or of the
// job's mark in a file system without an id of its own (FOMountLayout.h,
// FOJobMark.h), compared with FOCompareMount. A disk that is not known so
// ("") is never the same one: the name is tried again at each run.
//
// At most MAX_NAMES files are remembered in all; a job keeps only the files
// its latest listing still shows (keepOnly). Beyond the bound a refusal is
// not remembered: that file is tried, and told, at each run, as though
// nothing were kept; nothing else is lost. A look-up, and one more file,
// costs a search of an ordered map, never a walk over what it holds; a
// job's own files are found together (they sort by job first).
//
// Its own lock: any thread (a transfer finds a refusal at its rename).

#include <Poco/Types.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace Nuvaro {
namespace Sync {

class FORefusedNames {
public:
    static const std::size_t MAX_NAMES = 10000;

    // One server version of a file on one disk, under one local name.
    struct Version {
        Poco::Int64 size = -1;
        // The listed modification time cut to its whole second
        // (FOWholeSecond).
        Poco::Int64 second = 0;
        // The disk's identity ("" when it is not known).
        std::string disk;
        // The local path the download was to take: the file's own, or its
        // conflict copy's, whose longer name a disk may refuse alone.
        std::string local;

        // The same size and second under the same local path, on a disk
        // proven the same (FOCompareMount Same; never when either disk is
        // "").
        bool sameAs(const Version& other) const;
    };

    // True when this disk refused the name of the job's server file at
    // `path` in this very version.
    bool refusedBefore(const std::string& job, const std::string& path, const Version& now) const;
    // Remembers that the name was refused in version `now` (in place of
    // what was remembered for the file). True when the file was not
    // remembered before (the caller tells the user), also when the bound
    // keeps it from being remembered now.
    bool remember(const std::string& job, const std::string& path, const Version& now);
    // The file came down under its name: a later refusal of it is new.
    void forget(const std::string& job, const std::string& path);
    // The server paths of the job's files.
    std::set<std::string> pathsOf(const std::string& job) const;
    // Forgets the job's files but those of `listed` (the paths the server
    // still lists).
    void keepOnly(const std::string& job, const std::set<std::string>& listed);

private:
    mutable std::mutex m_mutex;
    // (job, server path) -> the version refused.
    std::map<std::pair<std::string, std::string>, Version> m_refused;
};

} // namespace Sync
} // namespace Nuvaro
