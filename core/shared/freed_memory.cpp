#include "core/shared/freed_memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quillfern::core::shared::freed_memory {

void return_to_system() noexcept {
#if defined(__GLIBC__)
    ::malloc_trim(0);  // every arena, each free block's whole pages
#endif
}

}  // namespace quillfern::core::shared::freed_memory
