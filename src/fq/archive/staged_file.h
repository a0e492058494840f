// Reading the archives a writer staged on disk (the Avro writer's files) and the bytes of
// in-memory archives, as request bodies that copy nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "fq/base/error.h"
#include "fq/net/http.h"
#include "fq/runtime/logger.h"

namespace fq::archive {

// A body over bytes the caller keeps alive until the body is done.
std::shared_ptr<net::Body> BytesBody(std::span<const uint8_t> bytes);

struct StagedFile {
  std::shared_ptr<net::Body> body;  // reads the file from its start; Close closes it
  int64_t size = 0;
};

// Stats and opens a staged archive file: "failed to stat archive file %s, err: %s" and
// "failed to open archive file %s, err: %s".
Result<StagedFile> OpenStagedFile(const std::string& path);

// Removes a staged file once its archive is stored, logging at trace; a failure is only logged.
void RemoveStagedFile(runtime::Logger& log, const std::string& path);

}  // namespace fq::archive
