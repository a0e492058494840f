// A first-in-first-out byte buffer in which a destination assembles a request body: records
// are written one after another, then read back at once. In memory, or (with a directory)
// spread over chunk files of bounded size that are deleted once read.
//
//   auto body = buffer::New("", 0);          // memory form
//   (*body)->Write(record); (*body)->Write("\n");
//   std::string payload = (*body)->Next((*body)->Len());
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fq/base/error.h"
#include "fq/runtime/logger.h"

namespace fq::output::buffer {

inline constexpr int64_t kDefaultMaxFileSize = 4 * 1024 * 1024;

class B {
 public:
  virtual ~B() = default;
  // Unread bytes.
  virtual int64_t Len() const = 0;
  // The next min(n, Len()) unread bytes. The disk form logs read problems and skips the
  // affected chunk's bytes instead of failing.
  virtual std::string Next(int64_t n) = 0;
  // Appends all of `bytes`; the count written.
  virtual Result<int64_t> Write(std::string_view bytes) = 0;
};

// An empty directory gives the memory form (never fails); otherwise the directory must exist.
// A non-positive `max_file_size` becomes 4 MiB. `logger` defaults to the process-wide one.
Result<std::unique_ptr<B>> New(std::string_view directory, int64_t max_file_size,
                               runtime::Logger* logger = nullptr);

}  // namespace fq::output::buffer
