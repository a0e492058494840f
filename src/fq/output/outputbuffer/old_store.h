// The database the output buffer kept in RocksDB before it had a segment log of its own. A
// folder written by that version is read once, read-only, when the new store opens it, and its
// records are carried over; see Client::Start.
//
//   if (HasOldStore(dir)) {
//     auto n = ReadOldStore(dir, [&](std::string_view key, std::string_view value,
//                                    int64_t expires) -> Result<void> { ... });
//     if (n) RemoveOldStore(dir);
//   }
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "fq/base/error.h"

namespace fq::output::outputbuffer {

// The expiry of a record the old store kept without one: it never expires.
inline constexpr int64_t kNoExpiry = std::numeric_limits<int64_t>::max();

// Whether `dir` holds an old database (its CURRENT file).
bool HasOldStore(const std::string& dir);

// Each record: its key, the value its writer stored and its expiry (Unix nanoseconds).
using OldRecordFn =
    std::function<Result<void>(std::string_view key, std::string_view value, int64_t expires)>;

// Opens the database read-only (nothing in the folder is written) and hands every record to
// `fn`, in key order; how many it handed over. The first error, of the database or of `fn`,
// ends the reading.
Result<int64_t> ReadOldStore(const std::string& dir, const OldRecordFn& fn);

// Deletes the database's own files, CURRENT first, so that a removal cut short never leaves
// something that reads as a database again. LOCK stays (the new store locks the same file), and
// so does everything else in the folder.
Result<void> RemoveOldStore(const std::string& dir);

// Whether `name` is one of the files RocksDB keeps in a database folder (LOCK aside).
bool IsOldStoreFile(std::string_view name);

}  // namespace fq::output::outputbuffer
