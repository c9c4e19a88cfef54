/*
 * Implements the path helpers. FOFolderPrefix gives the prefix that containment tests and
 * relativePath compare against. Translation from server to local path matches the base without
 * regard to ASCII case, on whole components, and checks what lies below it through CloudPath
 * before joining it to the local base; a refused path is logged and gives "". Translation from
 * local to server path only cuts off as many characters as the local base has and puts the server
 * base in front.
 */
#include "FOPathHelpers.h"

#include "CloudPath.h"
#include "FSUtil.h"

#include <Poco/Logger.h>

namespace Nuvaro {
namespace Sync {

namespace {

// Only A to Z are lowered, so the bytes of non-ASCII UTF-8 names must match exactly.
char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameIgnoringAsciiCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiLower(a[i]) != asciiLower(b[i]))
            return false;
    return true;
}

// "" or "/a/b" with a relative part that stays below its folder.
bool safeComponents(const std::string& rest) {
    // rest still begins with the "/" left after the base was cut off, so substr(1) hands the
    // checker "docs/a.txt" for "/docs/a.txt".
    return rest.empty() || (rest[0] == '/' && CloudPath::isSoundRelativePath(rest.substr(1)));
}

// The base without its ending "/", and "" for the root, so that base + "/x"
// is always a path below it.
std::string baseOf(const std::string& base) {
    const std::string trimmed = FORemoveEndingSlash(base);
    // FORemoveEndingSlash keeps a lone "/", and returning "" there keeps "/" + "/x" from becoming
    // "//x".
    return trimmed == "/" ? std::string() : trimmed;
}

bool isUtf8Continuation(char c) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so moving a cut past them lands it on the
    // first byte of a character.
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

} // namespace

std::string FOFolderPrefix(const std::string& folder) {
    // An empty folder stays empty, and an empty prefix matches every path in FOAtOrBelow.
    if (folder.empty() || folder.back() == '/')
        return folder;
    return folder + "/";
}

bool FOAtOrBelow(const std::string& folder, const std::string& path) {
    const std::string prefix = FOFolderPrefix(folder);
    // The equality test covers the folder written without its ending "/", and comparing with the
    // added "/" keeps "/data/ab" out of "/data/a".
    return path == folder || path.compare(0, prefix.size(), prefix) == 0;
}

std::string relativePath(const std::string& base, const std::string& path) {
    const std::string prefix = FOFolderPrefix(base);
    if (prefix.empty())
        return path;
    // This matches both "/data/a" and "/data/a/" for the base "/data/a".
    if (FOFolderPrefix(path) == prefix)
        return std::string();
    if (path.compare(0, prefix.size(), prefix) == 0)
        return path.substr(prefix.size());
    return path;
}

std::string FOconvertToStdPath(const std::string& path) {
    return path;
}

std::string FOconvertToNativePath(const std::string& path) {
    return path;
}

std::string FORemoveEndingSlash(const std::string& s) {
    if (s.size() > 1 && (s.back() == '/' || s.back() == '\\'))
        return s.substr(0, s.size() - 1);
    return s;
}

std::string FOTrimName(const std::string& s, std::size_t max) {
    if (max > s.size())
        return s;
    std::size_t head = max / 2;
    // The loop stops at 0, so a cut inside the first character gives an empty head.
    while (head > 0 && head < s.size() && isUtf8Continuation(s[head]))
        --head;
    std::size_t tail = s.size() - max / 2;
    // The tail can grow shorter than max/2 here, because it starts only at the first byte of a
    // character.
    while (tail < s.size() && isUtf8Continuation(s[tail]))
        ++tail;
    return s.substr(0, head) + "..." + s.substr(tail);
}

std::string FOTranslateToNativePath(const std::string& remotePath, const std::string& remoteBase,
                                    const std::string& localBase) {
    const std::string base = baseOf(remoteBase);
    const std::string remote = FORemoveEndingSlash(remotePath);
    // With the base "/user1/net" and the path "/user1/netx/a", the first ten characters match, but
    // remote[10] is 'x' and not '/', so the path is refused.
    bool inside = !localBase.empty() && remote.size() >= base.size() &&
                  sameIgnoringAsciiCase(remote.substr(0, base.size()), base) &&
                  (remote.size() == base.size() || remote[base.size()] == '/');
    // rest is "" for the base itself and otherwise begins with "/".
    const std::string rest = inside ? remote.substr(base.size()) : std::string();
    if (!inside || !safeComponents(rest)) {
        Poco::Logger::get("OfflineJobActivity")
            .error("Refusing server path outside the job folder: " + remotePath + " (job server folder " +
                   remoteBase + ")");
        return std::string();
    }
    return FORemoveEndingSlash(FORemoveEndingSlash(localBase) + FOconvertToNativePath(rest));
}

std::string FOTranslateToRemotePath(const std::string& localPath, const std::string& remoteBase,
                                    const std::string& localBase) {
    const std::string local = FORemoveEndingSlash(localBase);
    // There is no prefix check: localPath "/home/u/Net/docs/a.txt" with the base "/home/u/Net"
    // gives "/docs/a.txt", and a path no longer than the base gives "".
    const std::string rest = localPath.size() > local.size() ? localPath.substr(local.size()) : std::string();
    const std::string remote = baseOf(remoteBase) + FOconvertToStdPath(rest);
    // An empty result can come only from the root server base with an empty rest, and it maps to
    // "/".
    return remote.empty() ? std::string("/") : FORemoveEndingSlash(remote);
}

std::string FOConflictPath(const std::string& localPath) {
    const std::string::size_type slash = localPath.rfind('/');
    if (slash == std::string::npos)
        return "Conflict_" + localPath;
    return localPath.substr(0, slash) + "/Conflict_" + localPath.substr(slash + 1);
}

bool fileExists(const std::vector<std::string>& list, const std::string& s) {
    for (const std::string& element : list)
        if (element == s)
            return true;
    return false;
}

bool sortNFDirsByShallowFirst(const boost::shared_ptr<FOOfflineEntry>& a, const boost::shared_ptr<FOOfflineEntry>& b) {
    return a->fullPath < b->fullPath;
}

} // namespace Sync
} // namespace Nuvaro
