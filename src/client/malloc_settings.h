#pragma once

// The C library's allocator as the service client needs it in a process of many threads.
//
// Every gRPC call compresses its request with gzip, and the compressor's state (about 256 KiB, in
// blocks of 64 KiB) is allocated and freed for each message. With glibc's default thresholds the
// freed blocks leave the top of the thread's arena above the trim threshold (128 KiB), so each
// call hands those pages back to the kernel (an madvise that stops every thread of the process to
// flush its TLB) and faults them in again on the next call: in a Node process that costs several
// times the call itself. Blocks of 64 KiB never reach the mmap threshold, so glibc's own
// adaptation of the thresholds never starts.

#include <cstddef>
#include <string_view>

namespace tulv::client {

// Requests up to this size come from the arenas (a gRPC message is at most 4 MiB by default).
inline constexpr std::size_t kMallocMmapThreshold = 4u << 20;
// Free memory at the top of an arena is kept up to this size; twice the mmap threshold, as
// glibc's own adaptation sets it.
inline constexpr std::size_t kMallocTrimThreshold = 8u << 20;

// Whether the host chose the thresholds itself: MALLOC_TRIM_THRESHOLD_ or MALLOC_MMAP_THRESHOLD_
// set (even empty), or GLIBC_TUNABLES naming glibc.malloc.trim_threshold or
// glibc.malloc.mmap_threshold. Arguments are the variables' values, null when unset.
bool host_chose_malloc_thresholds(const char* trim_variable, const char* mmap_variable,
                                  const char* tunables);

// Sets both thresholds unless the host chose them (read from the environment). Call at the
// module's load time, before the first channel; later calls set them again.
void keep_call_buffers_for_reuse();

// glibc gives each thread that allocates while the arenas are contended an arena of its own, up
// to eight per core, and an arena keeps the memory freed inside it. The pools of the module
// start dozens of threads, so after heavy work most of what the process holds is free memory
// spread over many arenas. This many arenas at most (per process) keeps that near what is used.
std::size_t arena_bound(unsigned cores);
// Whether the host chose the arena count itself: MALLOC_ARENA_MAX set (even empty), or
// GLIBC_TUNABLES naming glibc.malloc.arena_max. Arguments as for the thresholds.
bool host_chose_arena_max(const char* arena_variable, const char* tunables);
// Sets M_ARENA_MAX to `arena_bound` of the machine unless the host chose it. Call at load time:
// arenas made before keep existing.
void bound_malloc_arenas();

// Hands the free memory of every arena back to the kernel (`malloc_trim`). Costs a walk of the
// heap and a TLB flush on every thread: for after large work, not for every call.
void give_back_free_memory();

}  // namespace tulv::client
