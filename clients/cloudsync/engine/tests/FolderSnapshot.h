#pragma once

// What lies below a folder, to show that an operation left it exactly as it
// was: each path with its mode, modification second and, for a file, its
// content. Links are listed as they are, never followed.

#include "TempFolder.h"

#include <Poco/File.h>

#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace EngineTest {

inline std::map<std::string, std::string> snapshot(const std::string& folder, const std::string& prefix = "") {
    std::map<std::string, std::string> items;
    std::vector<std::string> names;
    Poco::File(folder).list(names);
    for (const std::string& name : names) {
        const std::string full = folder + "/" + name;
        struct stat info;
        ::lstat(full.c_str(), &info);
        std::string& item = items[prefix + name];
        item = std::to_string(info.st_mode) + " " + std::to_string(info.st_mtime) + " ";
        if (S_ISDIR(info.st_mode)) {
            for (const auto& inner : snapshot(full, prefix + name + "/"))
                items.insert(inner);
        } else {
            item += CloudSyncTest::TempFolder::read(full);
        }
    }
    return items;
}

} // namespace EngineTest
