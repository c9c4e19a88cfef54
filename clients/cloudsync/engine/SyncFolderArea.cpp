/*
 * Reaches places in the sync folder through openFolderBelow, checking each folder by name with
 * namedFolder, and turns a refusal into a FolderPlace carrying the reason, the link or case twin
 * met, and whether the item is missing. writeThroughTemporary uses these places in order: it
 * reaches the item's place, writes a temporary file beside it, reaches the place again, and
 * renames only into that same folder.
 */
#include "SyncFolderArea.h"

#include "FSUtil.h"
#include "NuvaroUtil.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace Nuvaro {
namespace Sync {

SyncFolderArea::SyncFolderArea(const std::string& syncPath) : m_root(syncPath) {}

std::string SyncFolderArea::pathOf(const std::string& relative) const {
    return relative.empty() ? m_root : m_root + "/" + relative;
}

FolderPlace SyncFolderArea::reach(const std::string& folderRelative, const std::string& name, bool makeMissing,
                                  std::vector<std::string>* made) const {
    // For example, "My Files/docs" with "a.txt" gives "My Files/docs/a.txt". An empty name stands
    // for the folder itself, and an empty folder for the sync folder.
    const std::string relative = name.empty() ? folderRelative
                                 : folderRelative.empty() ? name
                                                          : folderRelative + "/" + name;
    if (beforeReachForTesting)
        beforeReachForTesting(relative);
    FolderWalk walk;
    walk.makeMissing = makeMissing;
    walk.named = namedFolder;
    FolderRefusal refusal;
    const int fd = openFolderBelow(m_root, folderRelative, walk, refusal, made);
    if (fd >= 0)
        return FolderPlace(fd, name, pathOf(relative), std::string());
    // The refused path is made relative to the sync folder when it lies below it. For example,
    // root "/s" and "/s/My Files/docs" give "My Files/docs"; anything else gives "". That relative
    // path becomes the link or the case twin.
    const std::string below =
        refusal.path.compare(0, m_root.size() + 1, m_root + "/") == 0 ? refusal.path.substr(m_root.size() + 1) : "";
    return FolderPlace(-1, name, pathOf(relative), "Cannot reach " + refusal.path + ": " + refusal.reason,
                       refusal.link ? below : std::string(), refusal.missing || refusal.notFolder,
                       refusal.caseTwin ? below : std::string());
}

FolderPlace SyncFolderArea::place(const std::string& relative) const {
    const std::string::size_type slash = relative.rfind('/');
    const std::string name = slash == std::string::npos ? relative : relative.substr(slash + 1);
    // A path ending in "/", or naming "." or "..", is refused before any folder is opened.
    if (name.empty() || name == "." || name == "..")
        return FolderPlace(-1, name, pathOf(relative), "Cannot reach " + pathOf(relative) + ": no name");
    // A path without a slash lies directly in the sync folder, whose relative path is "".
    return reach(slash == std::string::npos ? std::string() : relative.substr(0, slash), name, false, nullptr);
}

FolderPlace SyncFolderArea::folder(const std::string& relative, bool makeMissing,
                                   std::vector<std::string>* made) const {
    return reach(relative, std::string(), makeMissing, made);
}

SyncFolderArea::Written SyncFolderArea::writeThroughTemporary(
    const std::string& relative, int source, const std::string& sourceName, mode_t mode,
    const Poco::Timestamp& modified, const std::function<bool(const FolderPlace& target)>& stillWanted,
    std::string& error, bool replace) const {
    const FolderPlace at = place(relative);
    if (!at.reached()) {
        error = at.error();
        return Written::Failed;
    }
    // The temporary file shares the target's open folder descriptor, so it is created in exactly
    // the folder just reached.
    const FolderPlace temporary = at.beside(Util::replacementTemporaryName(at.name()));
    if (!temporary.reached()) {
        error = temporary.error();
        return Written::Failed;
    }
    if (!Util::copyToNewFileAt(temporary.folder(), temporary.name(), temporary.path(), source, sourceName, mode,
                               &modified, error))
        return Written::Failed;
    // The moment of the rename: the folder is reached again, and it must be
    // the one written in (not swapped for a link or moved away meanwhile).
    const FolderPlace target = place(relative);
    Written written = Written::Done;
    if (!target.reached()) {
        error = target.error();
        written = Written::Failed;
    } else if (!target.sameFolderAs(temporary)) {
        error = "Cannot replace " + target.path() + ": its folder was replaced while the file was written";
        written = Written::Failed;
    } else if (stillWanted && !stillWanted(target)) {
        written = Written::Declined;
    } else if (!temporary.moveTo(target, error, replace)) {
        written = Written::Failed;
    }
    // The temporary file is removed through the descriptor it was created with, so it goes from
    // the folder it was written in, wherever the path now leads.
    if (written != Written::Done)
        ::unlinkat(temporary.folder(), temporary.name().c_str(), 0);
    return written;
}

} // namespace Sync
} // namespace Nuvaro
