// Where the tailers of one run left their files, for the next run of the same agent. A reload
// stops the old run and starts the new one while the files keep growing: each continuing file
// resumes where the old run's tailer handed its last line over, with or without persisted
// cursors, so no line is lost or read twice between the runs.
//
//   old run, tailer Stop (not the agent's):  hand_over->Put(key, tailer.HandedOver().resume);
//   new run, tailer made:                    if (auto at = hand_over->Take(key)) ...resume at
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fq/ingest/cursor/provider.h"

namespace fq::ingest::file {

class HandOver {
 public:
  // The key of a source's file: the same source reading the same path in the next run.
  static std::string Key(std::string_view source, std::string_view path);
  // Replaces what was left for `key`.
  void Put(const std::string& key, cursor::Cursor at);
  // What was left for `key`, once: the first tailer of the next run takes it.
  std::optional<cursor::Cursor> Take(const std::string& key);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, cursor::Cursor, std::less<>> left_;
};

}  // namespace fq::ingest::file
