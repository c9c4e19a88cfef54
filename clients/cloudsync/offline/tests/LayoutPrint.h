#pragma once

// Shows a recorded mount layout in a failed test's message.

#include "FOMountLayout.h"

#include <ostream>

namespace Nuvaro {
namespace Sync {

inline void PrintTo(const FOMountLayout& layout, std::ostream* out) {
    *out << (layout.damaged ? "damaged " : layout.complete ? "complete " : "older ")
         << (layout.changedInRun ? "changed in a run {" : "{");
    const char* separator = "";
    for (const auto& mount : layout.mounts) {
        *out << separator << "\"" << mount.first << "\" -> \"" << mount.second << "\"";
        separator = ", ";
    }
    *out << "}";
}

} // namespace Sync
} // namespace Nuvaro
