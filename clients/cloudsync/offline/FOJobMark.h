#pragma once

// The mark a network-folder job keeps in a file system that has no id of
// its own. A network share or a FUSE file system gets a new device number
// at each mount, and its program chooses the source text the mount table
// shows (every s3fs mount is called "s3fs", a bindfs mount of a folder whose
// path holds a blank is called "bindfs"): neither tells one such file
// system from another. What it holds does: the job writes a small hidden
// file into it (the job folder, or a mount point below it) and records the
// file's id with the file system's identity (FOMountIdentity, ",mark:" and
// the id). At a later run the same mount name with the job's mark is the
// same file system, whatever device number it has now; without it (another
// share mounted there, or the mark removed) it is another one. A copy of
// the folder that carries the mark along counts as the same.
//
// The mark ".cloudsync-mark-" + id holds one line, "cloudsync job mark " +
// id. The id is the 32 lower-case hexadecimal digits of a random UUID
// drawn when the mark is written, so the jobs of two computers on one share each keep
// their own, and a mark written by a run that did not record it is never
// looked for again. The file is created exclusively (0600) under a
// temporary name (the mark's name + ".new"), flushed, renamed into place,
// read back and its folder synced: it is there whole or not at all, also
// after a power cut once the job has recorded it. Every folder on the way
// below the job folder is opened without following a link.
//
// Names of the mark's form (any id, and their temporary names) are the
// jobs' own in both directions: never uploaded (a hidden name), never
// downloaded over, never removed by a job's clean-up, never counted as
// content.
//
// Free functions without state; any thread.

#include <string>

namespace Nuvaro {
namespace Sync {

// What a job finds of its mark in a folder.
enum class FOMarkState {
    Absent,  // no mark of that id (or something else under its name)
    Present, // the mark of that id, as the job wrote it
    Unknown, // it cannot be told: the folder or the file cannot be read
};

// True for the id of a mark: 32 lower-case hexadecimal digits.
bool FOIsJobMarkId(const std::string& text);

// True for a name of the mark's form: ".cloudsync-mark-" and 32
// lower-case hexadecimal digits, optionally followed by ".new".
bool FOIsJobMarkName(const std::string& name);

// A new id: the 32 lower-case hexadecimal digits of a random UUID.
std::string FONewJobMarkId();

// Whether the mark of `id` lies in the folder base + "/" + relative (base
// itself reached as given: the job folder may be a link the user chose;
// below it no link is followed). `why`, when given, gets the system's
// reason of an Unknown.
FOMarkState FOReadJobMark(const std::string& base, const std::string& relative, const std::string& id,
                          std::string* why = nullptr);

// Writes the mark of `id` into that folder and reads it back. False, with
// the reason in `why` ("Read-only file system", ...), when it is not there
// whole afterwards; nothing of it is left then.
bool FOWriteJobMark(const std::string& base, const std::string& relative, const std::string& id, std::string& why);

// Removes the mark of `id` (and its temporary file) from that folder, for a
// mark written by a run that ends without recording it. Best effort.
void FORemoveJobMark(const std::string& base, const std::string& relative, const std::string& id);

} // namespace Sync
} // namespace Nuvaro
