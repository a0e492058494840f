// A /proc tree in a temporary folder whose counters a test advances between readings.
//
//   fq::test::ProcFixture proc;                  // 2 processors, 8 GiB, one disk, one NIC
//   proc.AddCPUTime(0, {.user = 15});            // 15 s more user time on cpu0
//   proc.AddProcess({.pid = 42, .cmdline = "nginx -g daemon off;"});
//   fq::platform::host::Proc reader(proc.root());
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace fq::test {

// The members are the source of the counters and the files are rendered from them: a change
// rewrites the whole file, so a reader finds running totals, not increments. Meminfo and net/dev
// have no such members and hold whatever text was written last.
class ProcFixture {
 public:
  // Seconds, used both for a processor's totals and for the amount AddCPUTime adds.
  struct CPU {
    double user = 0, nice = 0, system = 0, idle = 0;
  };
  struct Process {
    int32_t pid = 0;
    std::string comm = "proc";
    char state = 'S';
    std::string cmdline = "proc";
    std::string exe = "/usr/bin/proc";
    uint32_t uid = 0;
    double utime = 0, stime = 0;  // seconds
    uint64_t vsize = 1 << 20;
    int64_t threads = 1;
    double start_after_boot = 0;  // seconds
  };

  explicit ProcFixture(int cpus = 2) : cpus_(cpus) {
    WriteStat();
    Write("meminfo",
          "MemTotal:        8388608 kB\nMemFree:         1048576 kB\n"
          "MemAvailable:    2097152 kB\nBuffers:           10000 kB\n");
    // Eight receive columns precede the transmit ones, so eth0 starts with 1000 bytes received and
    // 2000 sent.
    Write("net/dev",
          "Inter-|   Receive                                                |  Transmit\n"
          " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n"
          "    lo:  999 1 0 0 0 0 0 0  999 1 0 0 0 0 0 0\n"
          "  eth0: 1000 1 0 0 0 0 0 0 2000 1 0 0 0 0 0 0\n");
    WriteDisks();
  }

  const std::filesystem::path& root() const { return dir_.path(); }
  int64_t boot_time() const { return boot_; }

  // `cpu` counts from 0; a number at or beyond the constructor's `cpus` is stored but gets no line
  // in stat.
  void AddCPUTime(int cpu, CPU add) {
    auto& c = cpu_[cpu];
    c.user += add.user;
    c.nice += add.nice;
    c.system += add.system;
    c.idle += add.idle;
    WriteStat();
  }
  void SetMeminfo(const std::string& text) { Write("meminfo", text); }
  // The next setter that renders the same file creates it again.
  void RemoveFile(const std::string& relative) { std::filesystem::remove(dir_.path() / relative); }
  // name -> (read sectors, written sectors); the text is rewritten from the table.
  void SetDisk(const std::string& name, uint64_t read_sectors, uint64_t write_sectors) {
    // Replaces the totals rather than adding to them, and a new name adds a disk.
    disks_[name] = {read_sectors, write_sectors};
    WriteDisks();
  }

  void AddProcess(const Process& p) {
    // A pid already present is replaced, and its files are rewritten.
    procs_[p.pid] = p;
    WriteProcess(p);
  }
  // Changes made through the reference stay in memory until UpdateProcess writes them out. An
  // unknown pid throws std::out_of_range in both.
  Process& process(int32_t pid) { return procs_.at(pid); }
  void UpdateProcess(int32_t pid) { WriteProcess(procs_.at(pid)); }

  void Write(const std::string& relative, const std::string& content) {
    auto path = dir_.path() / relative;
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream closes at the end of the statement, so the content is readable once
    // Write returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  }

 private:
  static uint64_t Ticks(double seconds) {
    // Adding 0.5 rounds to the nearest tick. At 100 ticks a second, 0.29 s multiplies to just
    // under 29, which plain truncation would turn into 28.
    return static_cast<uint64_t>(seconds * static_cast<double>(sysconf(_SC_CLK_TCK)) + 0.5);
  }

  void WriteStat() {
    // The line for all processors together stays at zero; the times appear only in the
    // per-processor lines.
    std::string text = "cpu  0 0 0 0 0 0 0 0 0 0\n";
    for (int i = 0; i < cpus_; ++i) {
      const auto& c = cpu_[i];
      text += "cpu" + std::to_string(i) + " " + std::to_string(Ticks(c.user)) + " " +
              std::to_string(Ticks(c.nice)) + " " + std::to_string(Ticks(c.system)) + " " +
              std::to_string(Ticks(c.idle)) + " 0 0 0 0 0 0\n";
    }
    text += "intr 0\nctxt 0\nbtime " + std::to_string(boot_) + "\nprocesses 1\n";
    Write("stat", text);
  }

  void WriteDisks() {
    std::string text;
    for (const auto& [name, s] : disks_) {
      // Position gives the numbers their meaning: after the name, the third is sectors read and
      // the seventh sectors written.
      text += "   8       0 " + name + " 1 0 " + std::to_string(s.first) + " 0 1 0 " +
              std::to_string(s.second) + " 0 0 0 0\n";
    }
    Write("diskstats", text);
  }

  void WriteProcess(const Process& p) {
    const std::string dir = std::to_string(p.pid);
    // Readers find these fields by position: utime and stime are the 14th and 15th, the thread
    // count the 20th, the start time in ticks after boot the 22nd and vsize the 23rd. A value
    // added or dropped in between shifts all that follow.
    std::string stat = std::to_string(p.pid) + " (" + p.comm + ") " + std::string(1, p.state) +
                       " 1 1 1 0 -1 0 0 0 0 0 " + std::to_string(Ticks(p.utime)) + " " +
                       std::to_string(Ticks(p.stime)) + " 0 0 20 0 " + std::to_string(p.threads) +
                       " 0 " + std::to_string(Ticks(p.start_after_boot)) + " " +
                       std::to_string(p.vsize) + " 100\n";
    Write(dir + "/stat", stat);
    // The kernel separates arguments with NUL bytes, so each space ends an argument: "nginx -g
    // daemon off;" reads back as four, and an argument cannot itself contain a space.
    std::string cmd = p.cmdline;
    for (auto& ch : cmd) {
      if (ch == ' ') ch = '\0';
    }
    // Built by count because the literal "\0" would convert to an empty string and append nothing.
    Write(dir + "/cmdline", cmd + std::string(1, '\0'));
    Write(dir + "/status", "Name:\t" + p.comm + "\nUid:\t" + std::to_string(p.uid) + "\t" +
                               std::to_string(p.uid) + "\t0\t0\nThreads:\t" +
                               std::to_string(p.threads) + "\n");
    auto exe = dir_.path() / dir / "exe";
    // create_symlink throws when the name exists, so a rewrite must first drop the old link. The
    // target itself is not touched and need not exist.
    std::filesystem::remove(exe);
    if (!p.exe.empty()) std::filesystem::create_symlink(p.exe, exe);
  }

  TempDir dir_{"proc"};
  int cpus_;
  // Seconds since the Unix epoch, written as btime; a process's start_after_boot counts from it.
  int64_t boot_ = 1'700'000'000;
  std::map<int, CPU> cpu_;
  std::map<std::string, std::pair<uint64_t, uint64_t>> disks_{
      {"sda", {100, 200}}, {"sda1", {90, 190}}, {"loop0", {5, 5}}};
  std::map<int32_t, Process> procs_;
};

}  // namespace fq::test
