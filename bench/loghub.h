// The Loghub samples several benchmarks read: Apache, HDFS, OpenSSH and Zookeeper, 2,000 lines
// each, under tests/data/loghub.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fq::bench {

// The four samples' bytes one after another, each ending with a line feed. The process ends
// when none is found under `data_dir` (the benchmark's FQ_BENCH_DATA_DIR).
inline std::string LoghubBytes(std::string_view data_dir) {
  const std::string base = std::string(data_dir) + "/loghub/";
  std::string bytes;
  for (const char* file : {"Apache/Apache_2k.log", "HDFS/HDFS_2k.log", "OpenSSH/OpenSSH_2k.log",
                           "Zookeeper/Zookeeper_2k.log"}) {
    std::ifstream in(base + file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    bytes += ss.str();
    if (!bytes.empty() && bytes.back() != '\n') bytes += '\n';
  }
  if (bytes.empty()) {
    std::fprintf(stderr, "Loghub samples not found under %s\n", base.c_str());
    std::exit(1);
  }
  return bytes;
}

// The samples' lines in the order the clustering benchmarks read them (HDFS, Apache, OpenSSH,
// Zookeeper), without their line ends. The process ends when none is found.
inline std::vector<std::string> LoghubSampleLines(std::string_view data_dir) {
  std::vector<std::string> out;
  for (const char* name : {"HDFS", "Apache", "OpenSSH", "Zookeeper"}) {
    std::ifstream in(std::string(data_dir) + "/loghub/" + name + "/" + name + "_2k.log");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.push_back(std::move(line));
    }
  }
  if (out.empty()) {
    std::fprintf(stderr, "Loghub samples not found under %s\n", std::string(data_dir).c_str());
    std::exit(1);
  }
  return out;
}

// The lines of `bytes` without their line feeds, as views of it.
inline std::vector<std::string_view> SplitLines(std::string_view bytes) {
  std::vector<std::string_view> lines;
  while (!bytes.empty()) {
    const size_t nl = bytes.find('\n');
    lines.push_back(bytes.substr(0, nl));
    bytes.remove_prefix(nl == std::string_view::npos ? bytes.size() : nl + 1);
  }
  return lines;
}

// The samples' bytes and their lines (views of the bytes), read once per process.
struct LoghubCorpus {
  std::string bytes;
  std::vector<std::string_view> lines;
};
inline const LoghubCorpus& Loghub(std::string_view data_dir) {
  static const LoghubCorpus corpus = [&] {
    LoghubCorpus c;
    c.bytes = LoghubBytes(data_dir);
    c.lines = SplitLines(c.bytes);
    return c;
  }();
  return corpus;
}

}  // namespace fq::bench
