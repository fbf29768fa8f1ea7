#pragma once
// Memory the process has freed but the allocator still holds. The C library's allocator keeps what
// a thread frees in that thread's arena for its next requests, and gives an arena's pages back only
// from its top: after a deep walk (a path of many kilobytes held at every level) each arena a
// worker used keeps its peak resident, and the process grows with every worker that ran one.
// Handing the free pages back once no operation runs keeps the idle process at what it still uses.
namespace quillfern::core::shared::freed_memory {

// Gives the pages of every free block back to the system (the blocks stay the allocator's).
void return_to_system() noexcept;

}  // namespace quillfern::core::shared::freed_memory
