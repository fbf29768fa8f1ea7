// Feeds arbitrary bytes to the reader of FILE_ID_BOTH_DIR_INFO listing buffers: it must never
// read outside the buffer, never loop, and either succeed or refuse with one of its record errors.
#include "platform/windows/directory_identity_records.hpp"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace identity = quillfern::platform::windows::directory_identity;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A heap block of exactly the input's size (allocations are 16-byte aligned, as a native
    // listing buffer is 8-byte aligned), so that the address sanitizer sees any read past its end.
    std::vector<std::byte> buffer(size);
    for (std::size_t i = 0; i < size; ++i) buffer[i] = static_cast<std::byte>(data[i]);
    quillfern::core::storage::DirectoryEntryIdentities identities;
    auto error = identity::parse_identity_records(buffer, 0x1234, identities);
    // Records are at least 112 bytes apart, so a buffer holds a bounded number of them.
    if (identities.size() > size / 112 + 1) std::abort();
    if (error && identity::record_error_message(*error).empty()) std::abort();
    return 0;
}
