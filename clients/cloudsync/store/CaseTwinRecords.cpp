/*
 * Indexes records by the case-folded NFC form of their names, so twinsOf finds in one map look-up
 * the records whose names fold alike but differ in NFC form.
 */
#include "CaseTwinRecords.h"

#include "NuvaroUtil.h"

namespace Nuvaro {
namespace Sync {

void CaseTwinRecords::add(const FSSyncRecordPtr& record) {
    std::string folded;
    if (record && Nuvaro::Util::toCaseFoldedNFC(record->getName(), folded))
        m_byFoldedName[folded].push_back(record);
}

std::vector<FSSyncRecordPtr> CaseTwinRecords::twinsOf(const std::string& name) const {
    std::vector<FSSyncRecordPtr> twins;
    std::string folded, nfc, otherNfc;
    if (!Nuvaro::Util::toCaseFoldedNFC(name, folded) || !Nuvaro::Util::toNFC(name, nfc))
        return twins;
    const auto found = m_byFoldedName.find(folded);
    if (found == m_byFoldedName.end())
        return twins;
    // A record with the same NFC form as `name` is that name itself, not a twin, so it is left
    // out.
    for (const FSSyncRecordPtr& other : found->second)
        if (Nuvaro::Util::toNFC(other->getName(), otherNfc) && otherNfc != nfc)
            twins.push_back(other);
    return twins;
}

} // namespace Sync
} // namespace Nuvaro
