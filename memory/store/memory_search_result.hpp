#pragma once
// What a memory search found, in rank order, and whether only the any-word fallback found it.

#include <vector>

#include "memory/store/memory_entry.hpp"

namespace orvek::memory {

struct MemorySearchResult {
    std::vector<MemoryEntry> entries;
    // True only when the entries come from the any-word fallback after the strict query found nothing.
    bool matchedSomeWordsOnly = false;

    bool operator==(const MemorySearchResult&) const = default;
};

}  // namespace orvek::memory
