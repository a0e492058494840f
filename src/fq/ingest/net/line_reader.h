// Reads a connection one line at a time, within one read deadline for the whole connection, and
// with a cap on the bytes a line may hold before it passes on in pieces. Reads go straight to the
// end of the line buffer, 4 KiB at first and twice as much after each read that filled what it
// was given, up to 64 KiB: an idle or quiet connection holds a few KiB, a busy one reads in large
// pieces.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fq/base/duration.h"
#include "fq/base/error.h"
#include "fq/net/listener.h"

namespace fq::ingest::net {

class LineReader {
 public:
  // The connection is read for `read_timeout` from now at most (zero: no limit), however
  // slowly its bytes come.
  LineReader(fq::net::TcpConnection& conn, Duration read_timeout, size_t max_line)
      : conn_(conn), max_line_(max_line == 0 ? 1 : max_line) {
    conn_.SetReadDeadline(read_timeout);
  }

  // The next line with its newline, valid until the next call. A line that reaches the cap
  // without a newline comes as a piece of that many bytes with `cut` set. Errors are the
  // connection's (ErrEndOfStream at the end; Rest() then holds the unterminated tail).
  Result<std::string_view> Next(bool& cut) {
    cut = false;
    for (;;) {
      auto nl = buf_.find('\n', scan_);
      if (nl != std::string::npos && nl - start_ <= max_line_) {
        std::string_view line(buf_.data() + start_, nl + 1 - start_);
        start_ = scan_ = nl + 1;
        return line;
      }
      if (nl != std::string::npos || buf_.size() - start_ >= max_line_) {
        std::string_view piece(buf_.data() + start_, max_line_);
        start_ += max_line_;
        scan_ = start_;
        cut = true;
        return piece;
      }
      if (start_ > 0) {
        buf_.erase(0, start_);
        start_ = 0;
      }
      scan_ = buf_.size();
      const size_t old = buf_.size();
      const size_t room = room_;
      Result<size_t> n = size_t{0};
      buf_.resize_and_overwrite(old + room, [&](char* data, size_t) {
        n = conn_.Read(std::span<char>(data + old, room), Duration::zero());
        return old + (n ? *n : 0);
      });
      if (!n) return n.error();
      if (*n == room) room_ = std::min(room_ * 2, kMaxRead);
    }
  }

  // As Next, but a whole line comes with the complete lines after it that are already read, as
  // one run of lines, each with its newline.
  Result<std::string_view> NextRun(bool& cut) {
    auto first = Next(cut);
    if (!first || cut) return first;
    const char* begin = first->data();
    size_t size = first->size();
    for (;;) {
      const auto nl = buf_.find('\n', scan_);
      if (nl == std::string::npos || nl - start_ > max_line_) break;
      size += nl + 1 - start_;
      start_ = scan_ = nl + 1;
    }
    return std::string_view(begin, size);
  }

  // Bytes read after the last line handed out.
  std::string_view Rest() const { return std::string_view(buf_).substr(start_); }

 private:
  fq::net::TcpConnection& conn_;
  size_t max_line_;
  static constexpr size_t kMaxRead = 65536;
  std::string buf_;
  size_t room_ = 4096;  // bytes the next read may bring
  size_t start_ = 0;
  size_t scan_ = 0;
};

}  // namespace fq::ingest::net
