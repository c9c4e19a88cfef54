#include "FolderNames.h"

#include "NuvaroUtil.h"

#include <Poco/File.h>

#include <sys/stat.h>

#include <cerrno>

namespace Nuvaro {
namespace Sync {

void FolderNames::split(const std::string& path, std::string& folder, std::string& name) {
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder = ".";
        name = path;
        return;
    }
    folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    name = path.substr(slash + 1);
}

bool FolderNames::exists(const std::string& path) {
    return exists(path, LookExact(), ListFolder());
}

bool FolderNames::exists(const std::string& path, const LookExact& look, const ListFolder& list) {
    std::string folder, name, wanted;
    split(path, folder, name);
    if (name.empty() || !Nuvaro::Util::toNFC(name, wanted))
        return false;
    bool gone = false;
    if (look) {
        if (look())
            return true;
    } else {
        struct stat info;
        if (::lstat(path.c_str(), &info) == 0)
            return true;
        gone = errno == ENOENT || errno == ENOTDIR;
    }
    auto found = m_folders.find(folder);
    if (gone && found != m_folders.end() && found->second.names.count(name) != 0) {
        // Read under these very bytes and gone now: another program removed
        // it since. Forgotten as the owner's own removal is.
        removed(path);
    }
    if (found == m_folders.end()) {
        std::vector<std::string> names;
        if (list) {
            if (!list(names))
                return false;
        } else {
            try {
                Poco::File(folder).list(names);
            } catch (...) {
                return false;
            }
        }
        ++m_readings;
        Listing listing;
        listing.names.reserve(names.size());
        for (std::string& entry : names) {
            std::string normal;
            if (Nuvaro::Util::toNFC(entry, normal))
                ++listing.normalised[normal];
            listing.names.insert(std::move(entry));
        }
        found = m_folders.emplace(folder, std::move(listing)).first;
    }
    const auto count = found->second.normalised.find(wanted);
    return count != found->second.normalised.end() && count->second > 0;
}

void FolderNames::added(const std::string& path) {
    std::string folder, name, normal;
    split(path, folder, name);
    const auto found = m_folders.find(folder);
    if (found == m_folders.end() || !found->second.names.insert(name).second)
        return;
    if (Nuvaro::Util::toNFC(name, normal))
        ++found->second.normalised[normal];
}

void FolderNames::removed(const std::string& path) {
    // Readings of the folder itself and of every folder below it (the
    // paths from "path/" up to "path0", '0' following '/').
    m_folders.erase(path);
    m_folders.erase(m_folders.lower_bound(path + "/"), m_folders.lower_bound(path + "0"));
    std::string folder, name, normal;
    split(path, folder, name);
    const auto found = m_folders.find(folder);
    if (found == m_folders.end() || found->second.names.erase(name) == 0)
        return;
    if (Nuvaro::Util::toNFC(name, normal)) {
        const auto count = found->second.normalised.find(normal);
        if (count != found->second.normalised.end() && --count->second <= 0)
            found->second.normalised.erase(count);
    }
}

const std::unordered_set<std::string>* FolderNames::namesOf(const std::string& folder) const {
    const auto found = m_folders.find(folder);
    return found == m_folders.end() ? nullptr : &found->second.names;
}

void FolderNames::forget() {
    m_folders.clear();
}

void FolderNames::forget(const std::string& folder) {
    m_folders.erase(folder);
}

} // namespace Sync
} // namespace Nuvaro
