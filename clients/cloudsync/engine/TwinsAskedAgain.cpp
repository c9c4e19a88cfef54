/*
 * Remembers which case twins were already asked for again, keyed by path and a text version built
 * from the stored record. askedAt matches against that version, and note records it. The two maps
 * stay in step: m_byPath gives a path's version and order number, and m_byOrder maps order numbers
 * back to paths, so the earliest noted path is at its front.
 */
#include "TwinsAskedAgain.h"

#include "AttributeManager.h"
#include "FSSyncRecord.h"

#include <Poco/NumberFormatter.h>

namespace Nuvaro {
namespace Sync {

std::string TwinsAskedAgain::versionOf(const FSSyncRecord& record) {
    // The server keeps whole seconds.
    const Poco::Int64 second = wholeSecondOf(record.getModified());
    // Fields are joined with "/". For example, created 3, updated 7, peer "phone7", size 10 and
    // second S give "3/7/phone7/10/S".
    return Poco::NumberFormatter::format(static_cast<Poco::Int64>(record.getCreatedVersion())) + "/" +
           Poco::NumberFormatter::format(static_cast<Poco::Int64>(record.getUpdatedVersion())) + "/" +
           record.getUpdatedPeer() + "/" + Poco::NumberFormatter::format(record.getSize()) + "/" +
           Poco::NumberFormatter::format(second);
}

bool TwinsAskedAgain::askedAt(const std::string& path, const std::string& version) const {
    const auto found = m_byPath.find(path);
    return found != m_byPath.end() && found->second.first == version;
}

void TwinsAskedAgain::note(const std::string& path, const std::string& version) {
    const auto found = m_byPath.find(path);
    // A path noted again loses its old order entry first, so it moves to the newest position and
    // is not counted against the cap.
    if (found != m_byPath.end()) {
        m_byOrder.erase(found->second.second);
        m_byPath.erase(found);
    }
    // At the cap, the smallest order number (the earliest note) is dropped.
    if (m_byPath.size() >= MAX_TWINS && !m_byOrder.empty()) {
        m_byPath.erase(m_byOrder.begin()->second);
        m_byOrder.erase(m_byOrder.begin());
    }
    m_byPath.emplace(path, std::make_pair(version, m_next));
    m_byOrder.emplace(m_next, path);
    ++m_next;
}

} // namespace Sync
} // namespace Nuvaro
