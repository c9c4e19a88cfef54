#include "CaseTwinRecords.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Nuvaro::Sync;

namespace {

// "É" and "é" composed (NFC), "é" decomposed (NFD).
const std::string kUpperComposed = "CAF\xC3\x89.txt";
const std::string kComposed = "caf\xC3\xA9.txt";
const std::string kDecomposed = "cafe\xCC\x81.txt";

FSSyncRecordPtr named(const std::string& name) {
    FSSyncRecordPtr record(new FSSyncRecord());
    record->setName(name);
    return record;
}

// A record's twins are the names a disk that ignores letter case takes for
// its own, but for its own name in any Unicode form.
TEST(CaseTwinRecords, TwinsDifferInLetterCaseOnly) {
    CaseTwinRecords folder;
    for (const std::string& name : std::vector<std::string>{"Report.txt", "report.txt", "notes.txt", kDecomposed,
                                                             "bad\xFF.txt"})
        folder.add(named(name));
    auto names = [&](const std::string& name) {
        std::vector<std::string> found;
        for (const FSSyncRecordPtr& twin : folder.twinsOf(name))
            found.push_back(twin->getName());
        return found;
    };
    const struct {
        std::string name;
        std::vector<std::string> twins;
    } cases[] = {
        {"report.txt", {"Report.txt"}},
        {"REPORT.TXT", {"Report.txt", "report.txt"}},
        {"notes.txt", {}},
        {kComposed, {}},
        {kUpperComposed, {kDecomposed}},
        {"bad\xFF.txt", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(names(c.name), c.twins) << c.name;
}

} // namespace
