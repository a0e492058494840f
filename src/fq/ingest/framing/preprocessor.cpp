/*
 * Cuts chunks into lines, holds back an unfinished last line when buffering, and passes each line
 * through the container processor or, without one, a blank filter. The held text survives from one
 * chunk to the next, while everything else gathered for a chunk is cleared when the next one
 * starts. Lines are views into the chunk or into the store, so they must be used before the next
 * call and while the chunk lives. With tracking on, each kept line also gets a byte distance.
 */
#include "fq/ingest/framing/preprocessor.h"

#include <cstring>

namespace fq::ingest::framing {

namespace {

bool IsBlank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r') return false;
  }
  return true;
}

const char* FindNewline(std::string_view text, size_t from) {
  if (from >= text.size()) return nullptr;  // an empty view may have no storage at all
  return static_cast<const char*>(std::memchr(text.data() + from, '\n', text.size() - from));
}

}  // namespace

Preprocessor::Preprocessor(std::shared_ptr<const LineProcessor> processor, bool buffered,
                           bool tracking, int64_t max_incomplete_line_size)
    : processor_(std::move(processor)),
      buffered_(buffered),
      tracking_(buffered && tracking),
      max_incomplete_(max_incomplete_line_size) {}

// Leaves incomplete_ and cut_lines_ alone: the held text belongs to the next chunk. Clearing the
// store ends the life of views given out by the previous call.
void Preprocessor::Begin() {
  store_.clear();
  split_.lines.clear();
  split_.distances.clear();
  split_.lead = 0;
  pieces_.clear();
  piece_distances_.clear();
}

void Preprocessor::Release() {
  store_ = TextStore();
  split_ = Split{};
  std::vector<std::string_view>().swap(pieces_);
  std::vector<int64_t>().swap(piece_distances_);
  // A held line is input not yet passed on, so its memory is freed only when it is empty.
  if (incomplete_.empty()) std::string().swap(incomplete_);
}

std::string_view Preprocessor::Own(std::string text) {
  return store_.emplace_back(std::move(text));
}

bool Preprocessor::Keep(std::string_view line) {
  if (line.empty()) return false;
  // With a processor, blank lines are its decision, and its output may carry an empty Log; the
  // blank rule below applies only without one.
  if (processor_) {
    auto out = processor_->Process(line, store_);
    if (!out) return false;
    split_.lines.push_back(*out);
    return true;
  }
  if (IsBlank(line)) return false;
  split_.lines.push_back(ProcessorOutput{line, std::nullopt});
  return true;
}

Preprocessor::Split& Preprocessor::Process(std::string_view chunk) {
  Begin();
  if (tracking_) {
    ProcessTracking(chunk);
  } else {
    ProcessPlain(chunk);
  }
  return split_;
}

void Preprocessor::ProcessPlain(std::string_view chunk) {
  size_t pos = 0;
  bool first = true;
  const auto with_fragment = [&](std::string_view piece) {
    // Only the chunk's first piece can continue the held line. After "ab", the chunk "c\nd" gives
    // the line "abc" and holds "d".
    if (!first || !buffered_ || incomplete_.empty()) return piece;
    std::string joined = std::move(incomplete_);
    // A moved-from string has an unspecified value, so it is cleared before it is tested or filled
    // again.
    incomplete_.clear();
    joined.append(piece);
    return Own(std::move(joined));
  };
  while (const char* nl = FindNewline(chunk, pos)) {
    const size_t end = static_cast<size_t>(nl - chunk.data());
    std::string_view piece = with_fragment(chunk.substr(pos, end - pos));
    first = false;
    Keep(piece);
    pos = end + 1;
  }
  std::string_view last = with_fragment(chunk.substr(pos));
  const bool terminated = !chunk.empty() && chunk.back() == '\n';
  if (buffered_ && !terminated) {
    // The limit counts the held text and the new piece together. With a limit of 4, a held "abc"
    // followed by "d" reaches 4, so "abcd" goes on as a line and counts as cut.
    if (static_cast<int64_t>(last.size()) < max_incomplete_) {
      incomplete_.assign(last);
      return;
    }
    if (!last.empty()) ++cut_lines_;
  }
  Keep(last);
}

// What ProcessPlain and ProcessTracking both give without a container format, which tells
// the lines apart only by the empty and blank rule.
void Preprocessor::SplitLines(std::string_view chunk, std::vector<std::string_view>& lines) {
  // Resets the store as Process does, so views from an earlier call end here too. The caller's
  // list is appended to, not cleared.
  Begin();
  const auto keep = [&](std::string_view line) {
    if (!line.empty() && !IsBlank(line)) lines.push_back(line);
  };
  size_t pos = 0;
  const char* nl = FindNewline(chunk, 0);
  if (nl != nullptr && buffered_ && !incomplete_.empty()) {
    // the held line ends at the chunk's first newline
    std::string joined = std::move(incomplete_);
    incomplete_.clear();
    joined.append(chunk.data(), static_cast<size_t>(nl - chunk.data()));
    keep(Own(std::move(joined)));
    pos = static_cast<size_t>(nl - chunk.data()) + 1;
    nl = FindNewline(chunk, pos);
  }
  while (nl != nullptr) {
    const size_t end = static_cast<size_t>(nl - chunk.data());
    keep(chunk.substr(pos, end - pos));
    pos = end + 1;
    nl = FindNewline(chunk, pos);
  }
  std::string_view last = chunk.substr(pos);
  // pos is still 0 only when no newline was found, so the held line was not used up above.
  if (pos == 0 && buffered_ && !incomplete_.empty()) {
    // no newline at all: the chunk continues the held line
    std::string joined = std::move(incomplete_);
    incomplete_.clear();
    joined.append(last);
    last = Own(std::move(joined));
  }
  const bool terminated = !chunk.empty() && chunk.back() == '\n';
  if (buffered_ && !terminated) {
    if (static_cast<int64_t>(last.size()) < max_incomplete_) {
      incomplete_.assign(last);
      return;
    }
    if (!last.empty()) ++cut_lines_;
  }
  keep(last);
}

void Preprocessor::ProcessTracking(std::string_view d) {
  if (d.empty()) return;
  const auto n = static_cast<int64_t>(d.size());
  size_t o = 0;
  while (o < d.size() && d[o] == '\n') ++o;
  // Leading newlines finish the held line. Its distance is negative and counts its own bytes with
  // those newlines: a held "abc" before "\n\n" gives -5.
  if (o > 0 && !incomplete_.empty()) {
    const auto f = static_cast<int64_t>(incomplete_.size());
    pieces_.push_back(Own(std::move(incomplete_)));
    incomplete_.clear();
    piece_distances_.push_back(-(static_cast<int64_t>(o) + f));
  }
  const auto keep_all = [&] {
    for (size_t i = 0; i < pieces_.size(); ++i) {
      if (Keep(pieces_[i])) split_.distances.push_back(piece_distances_[i]);
    }
  };
  if (o == d.size()) {
    keep_all();
    return;
  }
  // A rest without newline extends the held line while it stays below the limit; at the
  // limit it is passed on as a line, so input that never brings a newline cannot grow the
  // held line without bound.
  bool pass_tail = false;
  if (FindNewline(d, o) == nullptr) {
    // If leading newlines finished the held line, incomplete_ is empty by now, and the rest starts
    // a new held line.
    const size_t held = incomplete_.size() + (d.size() - o);
    if (static_cast<int64_t>(held) < max_incomplete_) {
      incomplete_.append(d.substr(o));
      keep_all();
      return;
    }
    pass_tail = true;
  }
  const size_t last_nl = d.rfind('\n');
  // t is the size of the tail after the last newline. Distances stop before a tail that is held
  // back: "ab\ncd" has n = 5 and t = 2, so "ab" gets 3, the bytes of "ab\n".
  int64_t t = last_nl == std::string_view::npos ? n : n - static_cast<int64_t>(last_nl) - 1;
  if (pass_tail || t >= max_incomplete_) {
    if (pass_tail || t > 0) ++cut_lines_;  // the tail goes on as a line
    // A tail passed on belongs to this chunk's lines, so distances then run to the chunk's end:
    // "ab\ncd" would give 5 and 2.
    t = 0;
  }
  const size_t walk_first = pieces_.size();
  size_t p = o;
  while (p < d.size()) {
    const char* nl = FindNewline(d, p);
    const int64_t distance = (n - static_cast<int64_t>(p)) - t;
    if (nl == nullptr) {
      pieces_.push_back(d.substr(p));
      piece_distances_.push_back(distance);
      break;
    }
    const size_t end = static_cast<size_t>(nl - d.data());
    pieces_.push_back(d.substr(p, end - p));
    piece_distances_.push_back(distance);
    // The newlines after a line are skipped and so count toward that line: in "a\n\nb\n" the
    // distances 5 and 2 differ by 3, the bytes of "a\n\n".
    p = end + 1;
    while (p < d.size() && d[p] == '\n') ++p;
  }
  if (!incomplete_.empty() && walk_first < pieces_.size()) {
    // The line began in an earlier chunk, so its distance grows by the held bytes: a held "ab"
    // before "c\nd\n" raises the 4 of "c" to 6.
    piece_distances_[walk_first] += static_cast<int64_t>(incomplete_.size());
    std::string joined = std::move(incomplete_);
    incomplete_.clear();
    joined.append(pieces_[walk_first]);
    pieces_[walk_first] = Own(std::move(joined));
  }
  // Runs after the held text was joined to the first piece. Without pass_tail the rest has a
  // newline, so the tail is a later piece than the joined one.
  if (!pass_tail && d.back() != '\n' && !pieces_.empty() &&
      static_cast<int64_t>(pieces_.back().size()) < max_incomplete_) {
    incomplete_.assign(pieces_.back());
    pieces_.pop_back();
    piece_distances_.pop_back();
  }
  bool kept = false;
  for (size_t i = 0; i < pieces_.size(); ++i) {
    if (Keep(pieces_[i])) {
      split_.distances.push_back(piece_distances_[i]);
      kept = true;
      continue;
    }
    // Lines dropped after a kept one need no entry, as their bytes lie inside the distance of the
    // line before. Only those ahead of the first kept line go into lead.
    if (kept) continue;
    const int64_t own = piece_distances_[i];
    if (own < 0) {
      split_.lead += -own;  // a completed held line with the newlines after it
    } else if (i + 1 < pieces_.size() && piece_distances_[i + 1] >= 0) {
      // The gap between neighbouring distances is the dropped line with its newlines: "  \nab\n"
      // has distances 6 and 3, so lead becomes 3.
      split_.lead += own - piece_distances_[i + 1];
    } else {
      split_.lead += own;
    }
  }
  if (!split_.distances.empty()) {
    int64_t& last = split_.distances.back();
    // The last kept line has no later distance to subtract, so a negative sign marks its value as
    // a length of its own: "ab\ncd\n" gives 6 and -3. A finished held line that is last is
    // negative already.
    if (last > 0) last = -last;
  }
}

}  // namespace fq::ingest::framing
