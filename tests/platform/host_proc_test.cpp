/*
 * Checks the reader of /proc in two ways: against a fixture tree whose figures are known exactly,
 * and against the real files of the running process, where only loose bounds can hold. Each
 * fixture test first writes the entries it needs, then points a Proc at the fixture's root and
 * compares the results after conversion to seconds, bytes and milliseconds. The last test needs no
 * files and compares allocator figures taken before, during and after holding a block.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "fq/platform/host/proc.h"
#include "support/proc_fixture.h"

namespace fq::platform::host {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(HostProc, ReadsFixtureCounters) {
  test::ProcFixture fx(2);
  fx.AddCPUTime(1, {.user = 15, .system = 2.5});
  Proc proc(fx.root());

  auto cpus = proc.PerCPUTimes();
  ASSERT_TRUE(cpus) << cpus.error().message();
  ASSERT_EQ(cpus->size(), 2u);
  EXPECT_EQ((*cpus)[1].CPU, "cpu1");
  EXPECT_DOUBLE_EQ((*cpus)[1].User, 15);
  EXPECT_DOUBLE_EQ((*cpus)[1].System, 2.5);

  auto mem = proc.Memory();
  ASSERT_TRUE(mem) << mem.error().message();
  // The fixture's defaults are 8 GiB in total and 6 GiB in use, hence 75 percent.
  EXPECT_EQ(mem->Total, 8ull << 30);
  EXPECT_EQ(mem->Used, 6ull << 30);
  EXPECT_DOUBLE_EQ(mem->UsedPercent, 75);

  auto net = proc.NetTotals();
  ASSERT_TRUE(net) << net.error().message();
  EXPECT_EQ(net->BytesRecv, 1000u);  // the loopback is left out
  EXPECT_EQ(net->BytesSent, 2000u);
}

TEST(HostProc, DisksAreWholeDisksOnly) {
  test::ProcFixture fx;
  // The fixture already holds sda, so two whole disks remain once the partition and the RAM disk
  // are dropped. Its 100 and 200 sectors of 512 bytes read as 51,200 and 102,400 bytes.
  fx.SetDisk("nvme0n1", 10, 20);
  fx.SetDisk("nvme0n1p1", 7, 7);
  fx.SetDisk("ram0", 3, 3);
  Proc proc(fx.root());
  auto disks = proc.Disks();
  ASSERT_TRUE(disks) << disks.error().message();
  std::vector<std::string> names;
  for (const auto& d : *disks) names.push_back(d.Name);
  EXPECT_THAT(names, ElementsAre("nvme0n1", "sda"));
  EXPECT_EQ((*disks)[1].ReadBytes, 100u * 512);
  EXPECT_EQ((*disks)[1].WriteBytes, 200u * 512);
}

TEST(HostProc, ReadsProcesses) {
  test::ProcFixture fx;
  // The name holds spaces and parentheses on purpose: in the stat line it is itself enclosed in
  // parentheses, so splitting at spaces or at the first ")" would shift every later field.
  fx.AddProcess({.pid = 42,
                 .comm = "my (odd) name",
                 .state = 'R',
                 .cmdline = "nginx -g daemon",
                 .exe = "/usr/sbin/nginx",
                 .uid = 0,
                 .utime = 3,
                 .stime = 1,
                 .vsize = 4096,
                 .threads = 7,
                 .start_after_boot = 10});
  Proc proc(fx.root());
  auto pids = proc.Pids();
  ASSERT_TRUE(pids);
  EXPECT_THAT(*pids, ElementsAre(42));
  auto st = proc.Stat(42);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->State, 'R');
  EXPECT_DOUBLE_EQ(st->Times.User, 3);
  EXPECT_DOUBLE_EQ(st->Times.System, 1);
  EXPECT_EQ(st->VirtualBytes, 4096u);
  EXPECT_EQ(st->NumThreads, 7);
  // The start is counted from boot; adding the boot time gives seconds since the epoch, then
  // milliseconds.
  EXPECT_EQ(st->CreateTimeMs, (fx.boot_time() + 10) * 1000);
  EXPECT_EQ(*proc.Cmdline(42), "nginx -g daemon");
  EXPECT_EQ(*proc.Exe(42), "/usr/sbin/nginx");
  EXPECT_EQ(*proc.Username(42), "root");
  EXPECT_EQ(*proc.Threads(42), 7);
}

TEST(HostProc, ErrorsNameTheFile) {
  test::ProcFixture fx;
  fx.RemoveFile("meminfo");
  fx.Write("diskstats", "8 0 sda x\n");
  Proc proc(fx.root());
  auto mem = proc.Memory();
  ASSERT_FALSE(mem);
  EXPECT_THAT(mem.error().message(), HasSubstr("meminfo"));
  auto disks = proc.Disks();
  ASSERT_FALSE(disks);
  EXPECT_THAT(disks.error().message(), HasSubstr("diskstats"));
  // The fixture has no process 7.
  EXPECT_FALSE(proc.Stat(7));
}

TEST(HostProc, ReadsTheRealProcOfThisProcess) {
  Proc proc;
  auto cpus = proc.PerCPUTimes();
  ASSERT_TRUE(cpus) << cpus.error().message();
  EXPECT_FALSE(cpus->empty());
  ASSERT_TRUE(proc.Memory());
  ASSERT_TRUE(proc.NetTotals());
  ASSERT_TRUE(proc.Disks());
  auto st = proc.Stat(getpid());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_GT(st->CreateTimeMs, 0);
  EXPECT_GE(*proc.Threads(getpid()), 1);
  EXPECT_TRUE(proc.Username(getpid()));
  EXPECT_TRUE(proc.Exe(getpid()));
  auto m = ReadMallocStats();
  EXPECT_GT(m.Obtained, 0u);
}

// The figures follow the allocator the process runs on (glibc's here, jemalloc's in the agent,
// the sanitizer's in a sanitizer build):
// a block held shows in the bytes in use and in those obtained.
TEST(MallocStats, CountBlocksHeld) {
  // 32 MiB, large enough to stand out from the small allocations made between the readings.
  constexpr size_t kBlock = 32 << 20;
  const MallocStats before = ReadMallocStats();
  auto block = std::make_unique<char[]>(kBlock);
  block[0] = 1;
  block[kBlock - 1] = 1;
  const MallocStats held = ReadMallocStats();
  EXPECT_GE(held.InUse, before.InUse + kBlock);
  EXPECT_GE(held.Obtained, held.InUse);
  block.reset();
  EXPECT_LT(ReadMallocStats().InUse, held.InUse);
}

}  // namespace
}  // namespace fq::platform::host
