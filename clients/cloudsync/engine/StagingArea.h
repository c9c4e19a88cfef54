#pragma once

// StagingArea: the staging folder of the sync worker's downloads,
// dataPath + "/.cache", whose tree mirrors the sync folder's: the server's
// "My Files/docs/a.txt" waits in dataPath/.cache/My Files/docs/a.txt until
// the apply step moves it into place. Every operation on a staged file or a
// staging folder goes through here, and each one reaches its folder at its
// own moment: the data folder is opened as given, then ".cache" and each
// folder below it by name in the one above it with O_NOFOLLOW | O_DIRECTORY
// (openOwnPrivateFolder: never a link, never another user's folder), and the
// file is then created, read, renamed or removed by its name in the folder
// so opened (openat, renameat, unlinkat). A staging folder swapped for a
// link after any earlier check makes that one operation fail with the reason
// ("Cannot reach the staging folder ...: it is a link"), and nothing outside
// the data folder is written, read, moved or removed; the caller then fails
// the download or holds the change back, as for any other failure.
//
// Worked example: ".cache/My Files/docs" is replaced by a link to
// /home/ann/work while a step runs. A download of "My Files/docs/a.txt"
// that starts then fails at once; one already writing goes on writing into
// its own temporary file in the folder it opened, and fails when it would
// rename that file into place (the path no longer leads to that folder); a
// placement of "My Files/docs/b.txt" fails; nothing in /home/ann/work is
// touched, and the link is left as it is.
//
// The data folder's path is constant; any thread. A Place or a Download
// holds descriptors and belongs to one thread at a time.

#include "FolderPlace.h"

#include <Poco/Timestamp.h>
#include <Poco/Types.h>

#include <memory>
#include <ostream>
#include <string>
#include <sys/stat.h>

namespace Nuvaro {
namespace Sync {

class StagingArea {
public:
    explicit StagingArea(const std::string& dataPath);

    // dataPath + "/.cache", then "/" + relative when relative is not empty:
    // the path of a staged item, for messages.
    std::string pathOf(const std::string& relative) const;

    // The place of one staged file: its staging folder, open, and its name
    // there (see FolderPlace).
    typedef FolderPlace Place;

    // The place of the staged file `relative` (a local full path: "/"
    // separated, no empty, "." or ".." component), its staging folders made
    // (0700) when missing and makeFolders is true, else refused when
    // missing.
    Place place(const std::string& relative, bool makeFolders = false) const;

    // A download into the staged file `relative`: the body goes into a
    // temporary file of the staged file's folder (its name ends in
    // ".tmp.part", mode 0600), which finish() renames over the staged file.
    // The temporary file goes with the object unless finish() succeeded.
    class Download {
    public:
        ~Download();
        Download(const Download&) = delete;
        Download& operator=(const Download&) = delete;

        // False when the file could not be made; error() says why.
        bool started() const;
        const std::string& error() const { return m_place.error().empty() ? m_error : m_place.error(); }
        // The stream the body is written to (unbuffered failures show as
        // its bad bit).
        std::ostream& body();
        // The staged file's path, for messages.
        const std::string& path() const { return m_place.path(); }
        // The size of what was written so far (-1 when it cannot be read).
        Poco::Int64 size() const;
        // Makes what was written the staged file: executable by those who
        // may read it when `executable`, modified at `modified`, flushed to
        // disk, then renamed over the staged file in the folder it was
        // written in, but only while the staged file's path still leads to
        // that folder (compared, never written through). False with `error`
        // otherwise (the temporary file then goes).
        bool finish(bool executable, const Poco::Timestamp& modified, std::string& error);

    private:
        friend class StagingArea;
        class Output;
        explicit Download(Place place);

        Place m_place;
        std::string m_folderRelative;
        std::string m_dataPath;
        std::string m_temporary;
        int m_file = -1;
        bool m_finished = false;
        std::string m_error;
        std::unique_ptr<Output> m_output;
    };
    std::unique_ptr<Download> startDownload(const std::string& relative) const;

    // Removes the staging folder `relative` with everything in it, never
    // through a link: a link at its place or on the way to it is left as it
    // is, and the result is false with `error`. True when nothing is there
    // afterwards (also when nothing was); false when anything stayed.
    bool removeTree(const std::string& relative, std::string& error) const;

private:
    // ".cache/" + the folder part of relative, and its last component.
    static void split(const std::string& relative, std::string& folder, std::string& name);

    const std::string m_dataPath;
};

} // namespace Sync
} // namespace Nuvaro
