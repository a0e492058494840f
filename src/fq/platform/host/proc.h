// Readers of the host's process table and kernel counters under /proc, and of the allocator's
// own figures. The root folder is injectable, so tests run every reader on a fixture tree:
//
//   host::Proc proc;                       // the real /proc
//   host::Proc fixture(dir.Path("proc"));  // a tree laid out like /proc
//   auto cpus = proc.PerCPUTimes();        // "cpu0", "cpu1" ...
//
// Times are in seconds, sizes in bytes. Every reader returns an error naming the file it could
// not read or parse.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fq/base/error.h"

namespace fq::platform::host {

// Processor time of one processor, or of one process (only User, System and Iowait set).
struct CPUTimes {
  std::string CPU;  // "cpu0"; "" for a process
  double User = 0;
  double Nice = 0;
  double System = 0;
  double Idle = 0;
  double Iowait = 0;
  double Irq = 0;
  double Softirq = 0;
  double Steal = 0;

  // The sum of every field.
  double Total() const { return User + Nice + System + Idle + Iowait + Irq + Softirq + Steal; }
};

struct VirtualMemory {
  uint64_t Total = 0;
  uint64_t Available = 0;
  // Total minus Available: what the system cannot hand out without reclaiming it.
  uint64_t Used = 0;
  double UsedPercent = 0;
};

// Byte counters summed over every network interface but the loopback.
struct NetIO {
  uint64_t BytesRecv = 0;
  uint64_t BytesSent = 0;
};

struct DiskIO {
  std::string Name;
  uint64_t ReadBytes = 0;
  uint64_t WriteBytes = 0;
};

// What /proc/[pid]/stat tells of one process.
struct ProcessStat {
  int32_t Pid = 0;
  char State = '?';  // 'R' running, 'S' sleeping ...
  CPUTimes Times;
  uint64_t VirtualBytes = 0;
  int64_t NumThreads = 0;
  int64_t CreateTimeMs = 0;  // Unix milliseconds; 0 when the boot time is unknown
};

// The allocator's figures for this process.
struct MallocStats {
  uint64_t InUse = 0;     // bytes handed to the program and not freed
  uint64_t FreeHeld = 0;  // freed bytes the allocator still holds
  uint64_t Obtained = 0;  // bytes the allocator obtained from the system
};
MallocStats ReadMallocStats();

class Proc {
 public:
  explicit Proc(std::filesystem::path root = "/proc");

  const std::filesystem::path& root() const { return root_; }

  // One record per processor of "stat", in file order (the "cpu" total line is left out).
  Result<std::vector<CPUTimes>> PerCPUTimes() const;
  // From "meminfo"; Available falls back to free + buffers + cached on kernels without it.
  Result<VirtualMemory> Memory() const;
  // From "net/dev".
  Result<NetIO> NetTotals() const;
  // From "diskstats": whole disks only (no partitions, loop or ram devices).
  Result<std::vector<DiskIO>> Disks() const;
  // The boot time, Unix seconds ("btime" of "stat").
  Result<int64_t> BootTime() const;

  // Every numeric folder name.
  Result<std::vector<int32_t>> Pids() const;
  Result<ProcessStat> Stat(int32_t pid) const;
  // "[pid]/cmdline" with the argument separators turned into blanks.
  Result<std::string> Cmdline(int32_t pid) const;
  // The target of "[pid]/exe".
  Result<std::string> Exe(int32_t pid) const;
  // The name of the real user of "Uid:" in "[pid]/status"; the number when the user database
  // has no such user.
  Result<std::string> Username(int32_t pid) const;
  // "Threads:" of "[pid]/status".
  Result<int64_t> Threads(int32_t pid) const;

 private:
  std::filesystem::path root_;
};

}  // namespace fq::platform::host
