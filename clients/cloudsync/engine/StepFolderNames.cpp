#include "StepFolderNames.h"

#include <sys/stat.h>

namespace Nuvaro {
namespace Sync {

bool StepFolderNames::exists(const std::string& path, const FolderPlace* at) {
    if (!at || !at->reached())
        return m_names.exists(path);
    return m_names.exists(
        path,
        [at] {
            struct stat info;
            return at->look(info);
        },
        [at](std::vector<std::string>& names) { return at->list(names); });
}

void StepFolderNames::added(const std::string& path) {
    m_names.added(path);
}

void StepFolderNames::removed(const std::string& path) {
    m_names.removed(path);
}

bool StepFolderNames::firstCheckOf(const std::string& folder) {
    return m_checked.insert(folder).second;
}

} // namespace Sync
} // namespace Nuvaro
