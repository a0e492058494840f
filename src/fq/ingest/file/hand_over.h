// Where the tailers of one run left their files, for the next run of the same agent. A reload
// stops the old run and starts the new one while the files keep growing: each continuing file
// resumes where the old run's graph finished with its last line, with or without persisted
// cursors, so no line is lost or read twice between the runs.
//
//   old run, tailer Stop (not the agent's):  auto slot = hand_over->Leave(HandOver::Key(path));
//                                            slot->Move(finished);  // again at each late ack
//   new run, tailer made:                    if (auto at = hand_over->Take(key)) ...resume at
//
// The lines of a stopped tailer are often still in the stopping graph: their acknowledgements
// move the slot on after the tailer itself is gone, until the next run's tailer takes it.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fq/ingest/cursor/provider.h"

namespace fq::ingest::file {

class HandOver {
 public:
  // One file's position left to the next run.
  class Slot {
   public:
    // Moves the position on; false (and no effect) once the next run has taken it.
    bool Move(const cursor::Cursor& at);
    // The position, once: later moves are refused.
    std::optional<cursor::Cursor> Take();

   private:
    std::mutex mu_;
    std::optional<cursor::Cursor> at_;
    bool taken_ = false;
  };

  // The key of a file: its cleaned path, whatever else of its source the next run changes (the
  // tag, the host, the other settings). The position left carries the identity of the file it
  // was in, so the next run's tailer resumes it only in that file (Seeker).
  static std::string Key(std::string_view path);
  // A fresh slot for `key`, replacing what was left for it.
  std::shared_ptr<Slot> Leave(const std::string& key);
  // Replaces what was left for `key` with `at`.
  void Put(const std::string& key, cursor::Cursor at);
  // What was left for `key`, once: the first tailer of the next run takes it. A slot left with
  // no position yet counts as nothing left.
  std::optional<cursor::Cursor> Take(const std::string& key);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> left_;
};

}  // namespace fq::ingest::file
