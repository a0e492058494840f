// The allocator settings the agent starts with. jemalloc (which the agent links) reads them from
// the `malloc_conf` symbol of the program when it starts; glibc's allocator ignores the symbol.
// The program that links jemalloc defines it once, in its main file:
//
//   extern "C" {
//   const char* malloc_conf = fq::kMallocConf;
//   }
//
// lg_extent_max_active_fit: how much larger than a new slab a free extent may be and still be cut
// for it (log 2; jemalloc's default is 6, 64 times). Lines are made on an input's task a few
// small blocks each and freed in runs: an item buffer frees a flush of a few MiB at once, whose
// slabs join into extents far larger than 64 small slabs. At the default those extents are
// never cut for the slabs of the next lines: the next lines come from fresh pages (a page fault
// every few lines), the freed ones wait, dirty, for the decay to give them back, and the process
// holds several flushes' worth. At 1024 times (a 4 KiB slab from a free extent of up to 4 MiB)
// the freed memory is what the next lines are made in.
#pragma once

namespace fq {

inline constexpr char kMallocConf[] = "lg_extent_max_active_fit:10";

}  // namespace fq
