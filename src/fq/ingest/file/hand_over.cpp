#include "fq/ingest/file/hand_over.h"

#include "fq/base/format.h"

namespace fq::ingest::file {

std::string HandOver::Key(std::string_view source, std::string_view path) {
  return Sprintf("%s|%s", source, path);
}

void HandOver::Put(const std::string& key, cursor::Cursor at) {
  std::lock_guard lock(mu_);
  left_[key] = std::move(at);
}

std::optional<cursor::Cursor> HandOver::Take(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = left_.find(key);
  if (it == left_.end()) return std::nullopt;
  cursor::Cursor at = std::move(it->second);
  left_.erase(it);
  return at;
}

size_t HandOver::size() const {
  std::lock_guard lock(mu_);
  return left_.size();
}

}  // namespace fq::ingest::file
