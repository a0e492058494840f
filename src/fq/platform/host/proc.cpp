/*
 * Turns kernel text files into figures in seconds and bytes. The file readers load a file whole
 * with ReadText, cut it into views with Lines and Fields, and convert with ParseNumber; a required
 * value that is missing or malformed ends in an error, not in a zero. Stat also goes through
 * BootTime and so reads a second file. Nothing but the tick rate is kept between calls, so two
 * calls see two moments. ReadMallocStats stands apart and takes its figures from the first
 * allocator that answers.
 */
#include "fq/platform/host/proc.h"

#include <malloc.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>

#include "fq/base/ascii.h"
#include "fq/base/format.h"

namespace fq::platform::host {
namespace {

// Kernel counters in "stat" files are in clock ticks; the tick rate is fixed per boot.
double TicksPerSecond() {
  // Asked once, at the first call. A failed sysconf gives -1, so 100 stands in and the divisions
  // by this rate stay meaningful.
  static const double ticks = [] {
    long t = sysconf(_SC_CLK_TCK);
    return t > 0 ? static_cast<double>(t) : 100.0;
  }();
  return ticks;
}

// Reads to the end of the stream instead of asking for the size, since files under /proc commonly
// report a size of 0. An empty file yields "" and no error, which Cmdline relies on for processes
// without arguments.
Result<std::string> ReadText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("failed to open %s", path.string());
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return Errorf("failed to read %s", path.string());
  return out.str();
}

// Splits at runs of blanks, so leading, trailing and doubled blanks make no empty fields. The
// pieces are views into `line` and die with its text.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && ascii::IsSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !ascii::IsSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The whole text must be the number: "12x", " 12", "+12", "" and a value too large for T all fail.
// After a failure `out` is not to be relied on: "12x" leaves 12 in it.
template <class T>
bool ParseNumber(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The pieces are views into `text`. "a\n\nb\n" gives "a", "" and "b": blank lines stay, but the
// final newline adds none, so callers must cope with a line without fields.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The value of "Key:" in a status-like file, without its unit.
std::optional<std::string_view> StatusField(std::string_view text, std::string_view key) {
  for (auto line : Lines(text)) {
    // The colon must follow the key at once, so that a key which merely begins with the wanted one
    // does not match.
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == ':') {
      auto fields = Fields(line.substr(key.size() + 1));
      // A key without a value gives an empty view, unlike a missing key. Callers end in an error
      // either way, as ParseNumber refuses empty text.
      if (fields.empty()) return std::string_view();
      return fields.front();
    }
  }
  return std::nullopt;
}

// A partition is named after its disk: "sda1" of "sda", "nvme0n1p2" of "nvme0n1".
bool IsPartitionOf(std::string_view name, const std::set<std::string, std::less<>>& names) {
  size_t end = name.size();
  while (end > 0 && name[end - 1] >= '0' && name[end - 1] <= '9') --end;
  // Without trailing digits there is no partition number, and digits alone leave no disk name.
  if (end == name.size() || end == 0) return false;
  std::string_view base = name.substr(0, end);
  // The rest must be a listed device: "nvme0n1" is cut to "nvme0n", which is no device, so it
  // counts as a disk itself, while "nvme0n1p2" is cut to "nvme0n1p" and matches once the "p" is
  // dropped below.
  if (names.contains(base)) return true;
  if (base.ends_with('p') && names.contains(base.substr(0, base.size() - 1))) return true;
  return false;
}

}  // namespace

}  // namespace fq::platform::host

// jemalloc's control call, present only when the binary is linked with jemalloc (the agent is):
// there glibc's own figures would describe an allocator nobody uses.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

// The sanitizers' allocator statistics, present only in a sanitizer build: there malloc is the
// sanitizer's and glibc's mallinfo reports nothing.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
extern "C" size_t __sanitizer_get_heap_size() __attribute__((weak));
extern "C" size_t __sanitizer_get_free_bytes() __attribute__((weak));

namespace fq::platform::host {
namespace {

std::optional<MallocStats> ReadSanitizerStats() {
  // A weak symbol that nothing defines has a null address, so the address must be tested before
  // the call.
  if (__sanitizer_get_current_allocated_bytes == nullptr || __sanitizer_get_heap_size == nullptr ||
      __sanitizer_get_free_bytes == nullptr) {
    return std::nullopt;
  }
  MallocStats out;
  out.InUse = __sanitizer_get_current_allocated_bytes();
  out.FreeHeld = __sanitizer_get_free_bytes();
  out.Obtained = __sanitizer_get_heap_size();
  return out;
}

std::optional<MallocStats> ReadJemallocStats() {
  // Null when jemalloc is not linked in. Any failing query below also gives nothing, for instance
  // in a jemalloc built without statistics, and the caller moves on to the next source.
  if (mallctl == nullptr) return std::nullopt;
  uint64_t epoch = 1;
  size_t len = sizeof(epoch);
  // the statistics are a snapshot taken at each new epoch
  if (mallctl("epoch", &epoch, &len, &epoch, sizeof(epoch)) != 0) return std::nullopt;
  size_t allocated = 0, active = 0, mapped = 0;
  // mallctl takes the size of the target in `len` and writes the size back, so it is set again
  // before each query.
  len = sizeof(size_t);
  if (mallctl("stats.allocated", &allocated, &len, nullptr, 0) != 0) return std::nullopt;
  len = sizeof(size_t);
  if (mallctl("stats.active", &active, &len, nullptr, 0) != 0) return std::nullopt;
  len = sizeof(size_t);
  if (mallctl("stats.mapped", &mapped, &len, nullptr, 0) != 0) return std::nullopt;
  MallocStats out;
  out.InUse = allocated;
  // Mapped but not allocated, so the slack from rounding up to pages counts as held too. The
  // comparison keeps the unsigned difference from wrapping.
  out.FreeHeld = mapped > allocated ? mapped - allocated : 0;
  out.Obtained = mapped;
  return out;
}

}  // namespace

MallocStats ReadMallocStats() {
  // The order matters: mallinfo2 answers in any glibc process, even when another allocator serves
  // malloc, so it may only come last.
  if (auto je = ReadJemallocStats()) return *je;
  if (auto san = ReadSanitizerStats()) return *san;
  struct mallinfo2 info = mallinfo2();
  MallocStats out;
  // Large blocks that glibc maps one by one are counted in hblkhd alone, not in uordblks or arena,
  // so they are added to both figures.
  out.InUse = info.uordblks + info.hblkhd;
  out.FreeHeld = info.fordblks;
  out.Obtained = info.arena + info.hblkhd;
  return out;
}

Proc::Proc(std::filesystem::path root) : root_(std::move(root)) {}

Result<std::vector<CPUTimes>> Proc::PerCPUTimes() const {
  auto text = ReadText(root_ / "stat");
  if (!text) return text.error();
  std::vector<CPUTimes> out;
  const double tick = TicksPerSecond();
  for (auto line : Lines(*text)) {
    auto f = Fields(line);
    // Skips the "cpu" line, which sums all processors and would count everything twice.
    if (f.empty() || !f[0].starts_with("cpu") || f[0] == "cpu") continue;
    // The name and the first four counters must be there; later columns missing on a line stay 0.
    if (f.size() < 5)
      return Errorf("malformed processor line in %s: %q", (root_ / "stat").string(), line);
    double v[8] = {0};
    // Stops after the eighth counter: the guest columns that follow are already contained in user
    // and nice time, and adding them would count them twice. At 100 ticks per second a counter of
    // 250 becomes 2.5 seconds.
    for (size_t i = 1; i < f.size() && i <= 8; ++i) {
      uint64_t n = 0;
      if (!ParseNumber(f[i], n)) {
        return Errorf("malformed processor line in %s: %q", (root_ / "stat").string(), line);
      }
      v[i - 1] = static_cast<double>(n) / tick;
    }
    out.push_back(CPUTimes{.CPU = std::string(f[0]),
                           .User = v[0],
                           .Nice = v[1],
                           .System = v[2],
                           .Idle = v[3],
                           .Iowait = v[4],
                           .Irq = v[5],
                           .Softirq = v[6],
                           .Steal = v[7]});
  }
  return out;
}

Result<VirtualMemory> Proc::Memory() const {
  auto text = ReadText(root_ / "meminfo");
  if (!text) return text.error();
  std::map<std::string, uint64_t, std::less<>> kb;
  for (auto line : Lines(*text)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto f = Fields(line.substr(colon + 1));
    uint64_t n = 0;
    // Lines without a leading number are passed over, since only a few keys matter here.
    if (f.empty() || !ParseNumber(f[0], n)) continue;
    kb[std::string(line.substr(0, colon))] = n;
  }
  auto total = kb.find("MemTotal");
  // A total of zero is refused as well, because the percentage below divides by it.
  if (total == kb.end() || total->second == 0) {
    return Errorf("no MemTotal in %s", (root_ / "meminfo").string());
  }
  VirtualMemory out;
  // The file counts in units of 1024 bytes.
  out.Total = total->second * 1024;
  if (auto a = kb.find("MemAvailable"); a != kb.end()) {
    out.Available = a->second * 1024;
  } else {
    auto get = [&](std::string_view k) {
      auto it = kb.find(k);
      return it == kb.end() ? 0 : it->second;
    };
    // With a total of 1000, free 200, buffers 50 and cached 150, this gives 400 available, hence
    // 600 used and 60 percent. A missing key counts as 0.
    out.Available = (get("MemFree") + get("Buffers") + get("Cached")) * 1024;
  }
  // Keeps the unsigned subtraction below from wrapping should the available figure exceed the
  // total.
  out.Available = std::min(out.Available, out.Total);
  out.Used = out.Total - out.Available;
  out.UsedPercent = static_cast<double>(out.Used) / static_cast<double>(out.Total) * 100.0;
  return out;
}

Result<NetIO> Proc::NetTotals() const {
  auto text = ReadText(root_ / "net" / "dev");
  if (!text) return text.error();
  NetIO out;
  for (auto line : Lines(*text)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the two header lines
    auto name = ascii::TrimSpace(line.substr(0, colon));
    // Split at the colon first, since the first counter may follow it without a blank, as in
    // "eth0:123". After it, field 0 is bytes received and field 8 bytes sent.
    auto f = Fields(line.substr(colon + 1));
    if (name == "lo") continue;
    uint64_t rx = 0, tx = 0;
    if (f.size() < 9 || !ParseNumber(f[0], rx) || !ParseNumber(f[8], tx)) {
      return Errorf("malformed interface line in %s: %q", (root_ / "net" / "dev").string(), line);
    }
    out.BytesRecv += rx;
    out.BytesSent += tx;
  }
  return out;
}

Result<std::vector<DiskIO>> Proc::Disks() const {
  auto text = ReadText(root_ / "diskstats");
  if (!text) return text.error();
  struct Row {
    std::string name;
    uint64_t read_sectors = 0, write_sectors = 0;
  };
  // Two passes: whether a row is a partition can be told only once the names of all devices are
  // known.
  std::vector<Row> rows;
  std::set<std::string, std::less<>> names;
  for (auto line : Lines(*text)) {
    auto f = Fields(line);
    if (f.empty()) continue;
    Row r;
    // Field 2 is the device name, field 5 the sectors read and field 9 the sectors written.
    if (f.size() < 10 || !ParseNumber(f[5], r.read_sectors) ||
        !ParseNumber(f[9], r.write_sectors)) {
      return Errorf("malformed disk line in %s: %q", (root_ / "diskstats").string(), line);
    }
    r.name = std::string(f[2]);
    names.insert(r.name);
    rows.push_back(std::move(r));
  }
  std::vector<DiskIO> out;
  for (const auto& r : rows) {
    std::string_view n = r.name;
    if (n.starts_with("loop") || n.starts_with("ram") || IsPartitionOf(n, names)) continue;
    // diskstats counts 512-byte sectors whatever the device's own sector size.
    out.push_back(DiskIO{r.name, r.read_sectors * 512, r.write_sectors * 512});
  }
  return out;
}

Result<int64_t> Proc::BootTime() const {
  auto text = ReadText(root_ / "stat");
  if (!text) return text.error();
  for (auto line : Lines(*text)) {
    auto f = Fields(line);
    int64_t v = 0;
    if (f.size() >= 2 && f[0] == "btime" && ParseNumber(f[1], v)) return v;
  }
  return Errorf("no btime in %s", (root_ / "stat").string());
}

Result<std::vector<int32_t>> Proc::Pids() const {
  std::error_code ec;
  std::filesystem::directory_iterator it(root_, ec);
  if (ec) return Errorf("failed to list %s, err: %s", root_.string(), ec.message());
  std::vector<int32_t> out;
  for (const auto& entry : it) {
    int32_t pid = 0;
    // Names such as "self" or "meminfo" fail to parse whole and drop out.
    if (ParseNumber(entry.path().filename().string(), pid) && pid > 0) out.push_back(pid);
  }
  // Directory order is unspecified; sorting gives callers a stable one.
  std::sort(out.begin(), out.end());
  return out;
}

Result<ProcessStat> Proc::Stat(int32_t pid) const {
  const auto path = root_ / std::to_string(pid) / "stat";
  auto text = ReadText(path);
  if (!text) return text.error();
  // The command name is in parentheses and may itself hold blanks and parentheses.
  size_t close = text->rfind(')');
  if (close == std::string::npos) return Errorf("malformed %s", path.string());
  // Counting starts behind the last parenthesis: in "7 (a) b) S 1" the fields are "S" and "1",
  // whatever the command name holds.
  auto f = Fields(std::string_view(*text).substr(close + 1));
  // f[0] is field 3 (state); field N is f[N - 3].
  auto field = [&](size_t n, auto& out) { return f.size() > n - 3 && ParseNumber(f[n - 3], out); };
  ProcessStat st;
  st.Pid = pid;
  uint64_t utime = 0, stime = 0, vsize = 0, start = 0, blkio = 0;
  int64_t threads = 0;
  // The state must be a single character. By the numbering above, field 14 is f[11], so a short
  // line fails here instead of being read out of range.
  if (f.empty() || f[0].size() != 1 || !field(14, utime) || !field(15, stime) ||
      !field(20, threads) || !field(22, start) || !field(23, vsize)) {
    return Errorf("malformed %s", path.string());
  }
  (void)field(42, blkio);  // absent on old kernels
  const double tick = TicksPerSecond();
  st.State = f[0][0];
  st.Times.User = static_cast<double>(utime) / tick;
  st.Times.System = static_cast<double>(stime) / tick;
  st.Times.Iowait = static_cast<double>(blkio) / tick;
  st.VirtualBytes = vsize;
  st.NumThreads = threads;
  // Start times are ticks since boot: with a boot time of 1000 s and a start of 250 ticks at 100
  // per second, the result is 1000000 + 2500 = 1002500 ms. A failing BootTime does not fail the
  // call.
  if (auto boot = BootTime()) {
    st.CreateTimeMs = *boot * 1000 + static_cast<int64_t>(static_cast<double>(start) / tick * 1000);
  }
  return st;
}

Result<std::string> Proc::Cmdline(int32_t pid) const {
  auto text = ReadText(root_ / std::to_string(pid) / "cmdline");
  if (!text) return text.error();
  std::string out = std::move(*text);
  while (!out.empty() && out.back() == '\0') out.pop_back();
  // The closing separators had to go first, or they would become trailing blanks: "ls\0-l\0" gives
  // "ls -l".
  std::replace(out.begin(), out.end(), '\0', ' ');
  return out;
}

Result<std::string> Proc::Exe(int32_t pid) const {
  std::error_code ec;
  // Reads the link's text without following it, so the program file need not exist any more.
  auto target = std::filesystem::read_symlink(root_ / std::to_string(pid) / "exe", ec);
  if (ec) {
    return Errorf("failed to read %s, err: %s", (root_ / std::to_string(pid) / "exe").string(),
                  ec.message());
  }
  return target.string();
}

Result<std::string> Proc::Username(int32_t pid) const {
  const auto path = root_ / std::to_string(pid) / "status";
  auto text = ReadText(path);
  if (!text) return text.error();
  // The line holds four IDs, and StatusField returns the first, which is the real one.
  auto uid_text = StatusField(*text, "Uid");
  uint32_t uid = 0;
  if (!uid_text || !ParseNumber(*uid_text, uid)) return Errorf("no Uid in %s", path.string());
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // The strings of `pw` live in `buf`, so the name is copied out before returning. A failed lookup
  // is treated like an unknown user and gives the number.
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return std::string(found->pw_name);
  }
  return std::to_string(uid);
}

Result<int64_t> Proc::Threads(int32_t pid) const {
  const auto path = root_ / std::to_string(pid) / "status";
  auto text = ReadText(path);
  if (!text) return text.error();
  auto v = StatusField(*text, "Threads");
  int64_t n = 0;
  if (!v || !ParseNumber(*v, n)) return Errorf("no Threads in %s", path.string());
  return n;
}

}  // namespace fq::platform::host
