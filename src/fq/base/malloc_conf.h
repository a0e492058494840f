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
//
// lg_tcache_nslots_mul, tcache_nslots_small_max: how many freed blocks of a small size a thread
// keeps for its next allocations (jemalloc's default is twice a slab's count, at most 200). A
// line's block (896 bytes, 32 a slab) is freed by the task that made it, a batch of up to 256
// before the next batch is made: 64 kept blocks sent most of each batch back to the arena and
// fetched it again. At 16 times a slab's count, at most 512, a batch's blocks stay with the
// thread from one batch to the next.
//
// dirty_decay_ms, muzzy_decay_ms: freed pages go back to the system within 100 ms, and without
// a lazily freed stage (jemalloc's defaults keep them 10 s, dirty, then 10 s more as lazily
// freed pages the kernel still counts as resident). A busy input's lines are made, sent and
// freed in waves: with the defaults every wave's pages stayed with the process after its lines
// were gone, and 64 busy files peaked at three times the memory their lines in flight ever used.
// Given back at once (0 ms), the next wave faults every page in again: half as much processor
// time again on 64 busy files, for a third less memory than at 100 ms.
//
// narenas: one arena for every thread (jemalloc's default is four per processor: the agent's 40
// threads of 2,000 tailed files share 12 arenas on three processors, and have one each on 15).
// A thread's freed blocks stay in its cache first; what it gives back goes to the one arena,
// where the next thread that allocates finds it. With many arenas, what one thread freed (lines
// made on an input's task, freed on a destination's worker) was free only for the threads of
// that arena, and every arena kept slabs and dirty pages of its own: on three processors 64 busy
// tailed files peaked at 122 MB against 98 MB (and took 1.6 s of processor time against 1.4 s),
// 2,000 idle files held 5-7 MB more, while one busy file and the forwarding roads stayed as fast;
// the idle files' processor time grew by about a tenth. The arena's lock is taken only when a
// thread cache fills or runs empty.
//
// prof, prof_active, prof_accum: allocation sampling built in but off. jemalloc can sample only
// when it starts with profiling; inactive, it takes no stacks: the allocation fast path is the
// same, and once per 512 KiB allocated a slow path checks whether sampling is on. The "heap" and
// "allocs" profiles switch "prof.active" on while someone asks for them
// (fq/platform/profiler/profiles.h); prof_accum keeps the counts since sampling began that "allocs"
// reports.
#pragma once

namespace fq {

inline constexpr char kMallocConf[] =
    "lg_extent_max_active_fit:10,lg_tcache_nslots_mul:4,tcache_nslots_small_max:512,"
    "dirty_decay_ms:100,muzzy_decay_ms:0,narenas:1,prof:true,prof_active:false,prof_accum:true";

}  // namespace fq
