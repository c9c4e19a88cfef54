/*
 * Checks the two configuration files and their values before start-up uses them. readConfigFile
 * tells a missing file from one that exists but cannot be read; configText and splitLimitFolders
 * pull values out of a read row; readableByOthers checks the file's mode; serverUrlProblem and
 * proxyProblem return a reason text or "" for a value; proxyWarnings builds the console lines for
 * incomplete proxy pairs.
 */
#include "ConsoleConfig.h"

#include "nuvarocbfs_Defs.h"
#include "nuvarocbfs_Network.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/URI.h>

#include <sys/stat.h>

namespace Nuvaro {
namespace Sync {

ConfigFileState readConfigFile(const std::string& path, Nuvaro::Data::VariantRow& row, std::string& error) {
    struct stat info;
    // lstat does not follow a link, so a dangling link counts as existing and ends as Unreadable,
    // never as Missing.
    if (::lstat(path.c_str(), &info) != 0)
        return ConfigFileState::Missing;
    if (row.read(path))
        return ConfigFileState::Read;
    error = row.getLastError();
    // The reader may leave no text; the fallback still names the file.
    if (error.empty())
        error = "Cannot read " + path;
    return ConfigFileState::Unreadable;
}

std::string configText(const Nuvaro::Data::VariantRow& row, const std::string& name) {
    return row.hasField(name) ? row.getField(name).getString() : std::string();
}

std::vector<std::string> splitLimitFolders(const std::string& text) {
    std::vector<std::string> folders;
    std::string::size_type start = 0;
    // The "<=" lets the last piece after the final "|" be taken. For "/a|" the pieces are "/a" and
    // then an empty one at start 3, which is dropped; "" yields nothing.
    while (start <= text.size()) {
        std::string::size_type end = text.find('|', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            folders.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return folders;
}

bool readableByOthers(const std::string& path) {
    struct stat info;
    // stat follows a link, so the mode checked is that of the file it leads to.
    if (::stat(path.c_str(), &info) != 0)
        return false;
    return (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

std::string serverUrlProblem(const std::string& url) {
    try {
        // Poco::URI throws on text it cannot parse; the catch returns that message as the reason.
        Poco::URI uri(url);
        if (uri.getScheme() != "http" && uri.getScheme() != "https")
            return "the address must begin with http:// or https://";
        if (uri.getHost().empty())
            return "the address names no server";
        return std::string();
    } catch (const Poco::Exception& e) {
        return e.displayText();
    }
}

// The rule is the connector's own, tried on a session that never connects.
std::string proxyProblem(const std::string& host, const std::string& port) {
    Nuvaro::Record settings(new std::map<std::string, std::string>{{HTTP_PROXY_HOST, host}, {HTTP_PROXY_PORT, port}});
    Poco::Net::HTTPClientSession probe;
    std::string error;
    return applyProxySettings(settings, probe, error) ? std::string() : error;
}

std::vector<std::string> proxyWarnings(const Nuvaro::Data::VariantRow& row) {
    struct Pair {
        const std::string& first;
        const std::string& second;
        const char* consequence;
    };
    const Pair pairs[] = {
        {HTTP_PROXY_HOST, HTTP_PROXY_PORT, "no proxy is used"},
        {HTTP_PROXY_PORT, HTTP_PROXY_HOST, "no proxy is used"},
        {HTTP_PROXY_USER, HTTP_PROXY_PASSWORD, "the proxy gets no credentials"},
        {HTTP_PROXY_PASSWORD, HTTP_PROXY_USER, "the proxy gets no credentials"},
    };
    std::vector<std::string> warnings;
    for (const Pair& pair : pairs) {
        // Each pair is listed in both orders, so a lone setting gets its own line; a pair that is
        // fully set, or fully empty, gets none.
        if (!configText(row, pair.first).empty() && configText(row, pair.second).empty())
            warnings.push_back("Warning: syncclientconfig.xml sets " + pair.first + " without " + pair.second + ": " +
                               pair.consequence + " (both are needed).");
    }
    return warnings;
}

} // namespace Sync
} // namespace Nuvaro
