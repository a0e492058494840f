// The floor of bench/e2e_throughput: the least a forwarder must do for the same job. It reads the
// file in large blocks, splits the lines, writes each as one JSON object shaped as the agent's
// forwarded items are ("_timestamp", "_type", "_raw", then the source map the agent sent, taken
// from one of its records) and sends them over one TCP connection to the same counting sink.
//
//   fq_e2e_floor --file F --port P --record R
//
// R holds one record line as the agent wrote it. Prints the lines sent, the processor seconds,
// the wall seconds to the last write and the peak resident size of this process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "fq/codec/json.h"

namespace {

bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  std::string file, record;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--file") file = argv[i + 1];
    if (a == "--port") port = std::atoi(argv[i + 1]);
    if (a == "--record") record = argv[i + 1];
  }
  if (file.empty() || record.empty() || port <= 0) {
    std::fprintf(stderr, "usage: %s --file F --port P --record R\n", argv[0]);
    return 2;
  }
  const auto wall_start = std::chrono::steady_clock::now();

  // The source map the agent sends, written once as the agent's writer writes it.
  std::ifstream in_record(record);
  std::string sample;
  std::getline(in_record, sample);
  auto parsed = fq::codec::ParseJson(sample);
  const fq::Value* fq_map = parsed && parsed->AsMap() ? parsed->AsMap()->Find("_fq") : nullptr;
  if (fq_map == nullptr) {
    std::fprintf(stderr, "e2e_floor: %s holds no record with a source map\n", record.c_str());
    return 1;
  }
  std::string source_json;
  {
    fq::codec::JsonWriter w(source_json);
    w.Write(*fq_map);
  }

  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "e2e_floor: cannot connect to 127.0.0.1:%d: %s\n", port,
                 std::strerror(errno));
    return 1;
  }

  FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) {
    std::fprintf(stderr, "e2e_floor: cannot open %s\n", file.c_str());
    return 1;
  }
  std::string block(4 << 20, '\0');
  std::string carry;  // a line cut by the end of a block
  std::string out;
  out.reserve(1 << 20);
  int64_t lines = 0;
  auto emit = [&](std::string_view line) {
    if (line.empty()) return;
    const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
    {
      fq::codec::JsonWriter w(out);
      w.BeginObject();
      w.Key("_timestamp");
      w.Int(now_ms);
      w.Key("_type");
      w.String("log");
      w.Key("_raw");
      w.String(line);
      w.Key("_fq");
      w.Raw(source_json);
      w.EndObject();
    }
    out.push_back('\n');
    ++lines;
  };
  for (;;) {
    const size_t n = std::fread(block.data(), 1, block.size(), f);
    if (n == 0) break;
    std::string_view rest(block.data(), n);
    for (size_t nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
      if (!carry.empty()) {
        carry.append(rest.substr(0, nl));
        emit(carry);
        carry.clear();
      } else {
        emit(rest.substr(0, nl));
      }
      rest.remove_prefix(nl + 1);
      if (out.size() >= (1 << 20) - 4096) {
        if (!SendAll(fd, out)) return 1;
        out.clear();
      }
    }
    carry.append(rest);
  }
  emit(carry);
  if (!out.empty() && !SendAll(fd, out)) return 1;
  std::fclose(f);
  ::shutdown(fd, SHUT_WR);
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  const double cpu = CpuSeconds();
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  std::printf("lines %lld cpu %.3f wall %.3f peak_kb %ld\n", static_cast<long long>(lines), cpu,
              wall, u.ru_maxrss);
  // The sink reads what is left after the close; the connection stays until it has.
  char drain[256];
  while (::read(fd, drain, sizeof drain) > 0) {
  }
  ::close(fd);
  return 0;
}
