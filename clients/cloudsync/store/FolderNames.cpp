#include "FolderNames.h"

#include "NuvaroUtil.h"

#include <Poco/File.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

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

std::function<bool(const std::string&, const std::string&)> FolderNames::lookForTesting;

std::string FolderNames::otherCase(const std::string& name) {
    std::string other = name;
    bool swapped = false;
    for (char& c : other) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
            swapped = true;
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
            swapped = true;
        }
    }
    return swapped ? other : std::string();
}

bool FolderNames::exists(const std::string& path) {
    return exists(path, Look(), ListFolder());
}

bool FolderNames::exists(const std::string& path, const Look& look, const ListFolder& list) {
    std::string folder, name, wanted;
    split(path, folder, name);
    if (name.empty() || !Nuvaro::Util::toNFC(name, wanted))
        return false;
    const Look lookAt = lookIn(path, folder, name, look);
    bool gone = false;
    errno = 0;
    if (lookAt(name)) {
        // Something answers to the name; in a folder that ignores letter
        // case that may be a twin, and the reading below decides.
        if (looksProveNames(folder, name, lookAt))
            return true;
    } else if (!look) {
        gone = errno == ENOENT || errno == ENOTDIR;
    }
    auto found = m_folders.find(folder);
    if (gone && found != m_folders.end() && found->second.names.count(name) != 0) {
        // Read under these very bytes and gone now: another program removed
        // it since. Forgotten as the owner's own removal is.
        removed(path);
    }
    const Listing* reading = readingOf(folder, list, lookAt);
    if (!reading)
        return false;
    const auto count = reading->normalised.find(wanted);
    return count != reading->normalised.end() && count->second > 0;
}

bool FolderNames::looksReachTheName(const std::string& path, const Look& look, const ListFolder& list) {
    return reach(path, look, list) == Reach::Name;
}

FolderNames::Reach FolderNames::reach(const std::string& path, const Look& look, const ListFolder& list) {
    std::string folder, name;
    split(path, folder, name);
    if (name.empty())
        return Reach::Nothing;
    const Look lookAt = lookIn(path, folder, name, look);
    if (!lookAt(name))
        return Reach::Nothing;
    if (looksProveNames(folder, name, lookAt))
        return Reach::Name;
    for (int reading = 0; reading < 2; ++reading) {
        auto found = m_folders.find(folder);
        Listing* listing = found != m_folders.end() ? &found->second : nullptr;
        if (!listing) {
            readingOf(folder, list, lookAt);
            // The reading may have learnt that the folder tells case apart.
            if (provenRule(folder))
                return Reach::Name;
            found = m_folders.find(folder);
            if (found == m_folders.end())
                return Reach::Twin; // not known: never taken for the name
            listing = &found->second;
        }
        const Held held = heldIn(*listing, name);
        if (held.exact)
            return Reach::Name;
        if (held.sameNfc || held.caseTwin)
            return Reach::Twin;
        // The look reached something the reading holds under no form: an
        // entry made since the reading, or the disk's memory of one just
        // removed. A new reading tells.
        forget(folder);
    }
    return Reach::Nothing;
}

bool FolderNames::namedAsOpened(const std::string& path, const Look& look, const ListFolder& list) {
    std::string folder, name;
    split(path, folder, name);
    if (name.empty())
        return false;
    const Look lookAt = lookIn(path, folder, name, look);
    if (looksProveNames(folder, name, lookAt))
        return true;
    readingOf(folder, list, lookAt);
    if (provenRule(folder))
        return true;
    const auto found = m_folders.find(folder);
    if (found == m_folders.end())
        return false;
    const Held held = heldIn(found->second, name);
    return held.exact || (held.sameNfc && !held.caseTwin);
}

FolderNames::Held FolderNames::heldIn(Listing& reading, const std::string& name) {
    Held held;
    held.exact = reading.names.count(name) != 0;
    std::string nfc, folded;
    if (!Nuvaro::Util::toNFC(name, nfc) || !Nuvaro::Util::toCaseFoldedNFC(name, folded))
        return held;
    const auto sameNfc = reading.normalised.find(nfc);
    const int nfcCount = sameNfc == reading.normalised.end() ? 0 : sameNfc->second;
    held.sameNfc = nfcCount > (held.exact ? 1 : 0);
    if (!reading.foldedMade) {
        for (const std::string& entry : reading.names) {
            std::string key;
            if (Nuvaro::Util::toCaseFoldedNFC(entry, key))
                ++reading.folded[key];
        }
        reading.foldedMade = true;
    }
    const auto sameFold = reading.folded.find(folded);
    held.caseTwin = sameFold != reading.folded.end() && sameFold->second > nfcCount;
    return held;
}

namespace {

// Adds `by` to the count of `key`; a count that reaches 0 goes.
void addToCount(std::unordered_map<std::string, int>& counts, const std::string& key, int by) {
    if (by > 0) {
        counts[key] += by;
        return;
    }
    const auto found = counts.find(key);
    if (found != counts.end() && (found->second += by) <= 0)
        counts.erase(found);
}

} // namespace

void FolderNames::count(Listing& reading, const std::string& name, int by) {
    std::string key;
    if (Nuvaro::Util::toNFC(name, key))
        addToCount(reading.normalised, key, by);
    if (reading.foldedMade && Nuvaro::Util::toCaseFoldedNFC(name, key))
        addToCount(reading.folded, key, by);
}

FolderNames::Look FolderNames::lookIn(const std::string& path, const std::string& folder, const std::string& name,
                                      const Look& look) {
    if (lookForTesting) {
        return [folder](const std::string& entry) {
            if (lookForTesting(folder, entry))
                return true;
            errno = ENOENT;
            return false;
        };
    }
    if (look)
        return look;
    // The path up to the name, for the path-based looks at other names.
    const std::string before = path.substr(0, path.size() - name.size());
    return [before](const std::string& entry) {
        struct stat info;
        return ::lstat((before + entry).c_str(), &info) == 0;
    };
}

const FolderNames::Listing* FolderNames::readingOf(const std::string& folder, const ListFolder& list,
                                                   const Look& look) {
    const auto found = m_folders.find(folder);
    if (found != m_folders.end())
        return &found->second;
    std::vector<std::string> names;
    if (list) {
        if (!list(names))
            return nullptr;
    } else {
        try {
            Poco::File(folder).list(names);
        } catch (...) {
            return nullptr;
        }
    }
    ++m_readings;
    Listing listing;
    listing.names.reserve(names.size());
    for (std::string& entry : names)
        listing.names.insert(std::move(entry));
    for (const std::string& entry : listing.names)
        count(listing, entry, 1);
    if (look && m_caseRules.count(folder) == 0) {
        // The case rule, learnt from a name of the folder whose other case
        // the folder does not hold itself: its later looks may then answer
        // without this reading.
        for (const std::string& entry : listing.names) {
            const std::string other = otherCase(entry);
            if (other.empty() || listing.names.count(other) != 0)
                continue;
            const CaseRule rule = caseRuleShownBy(entry, look);
            if (rule != CaseRule::Unknown)
                m_caseRules.emplace(folder, rule == CaseRule::TellsApart);
            break;
        }
    }
    return &m_folders.emplace(folder, std::move(listing)).first->second;
}

void FolderNames::added(const std::string& path) {
    std::string folder, name;
    split(path, folder, name);
    const auto found = m_folders.find(folder);
    if (found == m_folders.end() || !found->second.names.insert(name).second)
        return;
    count(found->second, name, 1);
}

void FolderNames::removed(const std::string& path) {
    // What was learnt of the folder itself and of every folder below it.
    eraseFolderAndBelow(m_folders, path);
    eraseFolderAndBelow(m_caseRules, path);
    std::string folder, name;
    split(path, folder, name);
    const auto found = m_folders.find(folder);
    if (found == m_folders.end() || found->second.names.erase(name) == 0)
        return;
    count(found->second, name, -1);
}

FolderNames::CaseRule FolderNames::caseRuleShownBy(const std::string& name, const Look& look) {
    const std::string other = otherCase(name);
    if (other.empty())
        return CaseRule::Unknown;
    errno = 0;
    if (look(other))
        return CaseRule::Ignores;
    if (errno != ENOENT)
        return CaseRule::Unknown;
    // The name itself is there just after the other case missed it.
    return look(name) ? CaseRule::TellsApart : CaseRule::Unknown;
}

bool FolderNames::looksProveNames(const std::string& folder, const std::string& name, const Look& look) {
    const auto known = m_caseRules.find(folder);
    if (known != m_caseRules.end())
        return known->second;
    const std::string other = otherCase(name);
    // Nothing to swap: not learnt from this name.
    if (other.empty())
        return false;
    errno = 0;
    bool proves;
    if (look(other))
        proves = false;
    else if (errno == ENOENT)
        proves = true;
    else
        return false; // the look failed otherwise: not learnt
    m_caseRules.emplace(folder, proves);
    return proves;
}

const std::unordered_set<std::string>* FolderNames::namesOf(const std::string& folder) const {
    const auto found = m_folders.find(folder);
    return found == m_folders.end() ? nullptr : &found->second.names;
}

void FolderNames::forget() {
    m_folders.clear();
    m_caseRules.clear();
}

void FolderNames::forget(const std::string& folder) {
    m_folders.erase(folder);
}

void FolderNames::forgetUnproven() {
    for (auto reading = m_folders.begin(); reading != m_folders.end();) {
        if (provenRule(reading->first))
            ++reading;
        else
            reading = m_folders.erase(reading);
    }
}

bool FolderNames::provenRule(const std::string& folder) const {
    const auto rule = m_caseRules.find(folder);
    return rule != m_caseRules.end() && rule->second;
}

namespace {

// statfs types (linux/magic.h) of the file systems whose names always tell
// letter case apart, but in a folder that carries the casefold flag.
const long kExtType = 0xEF53;         // EXT2/3/4_SUPER_MAGIC
const long kBtrfsType = 0x9123683E;   // BTRFS_SUPER_MAGIC
const long kF2fsType = 0xF2F52010;    // F2FS_SUPER_MAGIC
const long kTmpfsType = 0x01021994;   // TMPFS_MAGIC

// The flag of a folder whose names ignore letter case, as FS_IOC_GETFLAGS
// gives it.
#ifdef FS_CASEFOLD_FL
const int kCasefoldFlag = FS_CASEFOLD_FL;
#else
const int kCasefoldFlag = 0x40000000;
#endif

} // namespace

FolderNames::CaseRule FolderNames::caseRuleOfDisk(int folderFd) {
    if (lookForTesting)
        return CaseRule::Unknown;
    struct statfs disk;
    if (::fstatfs(folderFd, &disk) != 0)
        return CaseRule::Unknown;
    // The flag is read through a descriptor opened for reading; a folder
    // that cannot be opened so is not known.
    const int fd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return CaseRule::Unknown;
    int flags = 0;
    const int got = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
    const int error = errno;
    ::close(fd);
    if (got == 0 && (flags & kCasefoldFlag) != 0)
        return CaseRule::Ignores;
    const long type = static_cast<long>(disk.f_type);
    if (type != kExtType && type != kBtrfsType && type != kF2fsType && type != kTmpfsType)
        return CaseRule::Unknown;
    // A file system without these flags has no casefolded folders either
    // (Btrfs, a tmpfs of an older kernel).
    return got == 0 || error == ENOTTY || error == EOPNOTSUPP ? CaseRule::TellsApart : CaseRule::Unknown;
}

} // namespace Sync
} // namespace Nuvaro
