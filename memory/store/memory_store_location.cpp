/*
 * Places the default database at orvek/memory.sqlite below the platform's user data directory.
 */
#include "memory/store/memory_store.hpp"
#include "platform/folders.hpp"

namespace orvek::memory {

std::filesystem::path MemoryStore::defaultDatabaseURL() {
    return orvek::platform::userDataDirectory() / "orvek" / "memory.sqlite";
}

}  // namespace orvek::memory
