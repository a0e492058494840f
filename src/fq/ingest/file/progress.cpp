/*
 * Lists seekers by path through weak pointers, so an entry keeps no seeker alive and an expired
 * one does not count as behind.
 */
#include "fq/ingest/file/progress.h"

#include "fq/ingest/file/paths.h"
#include "fq/ingest/file/seeker.h"

namespace fq::ingest::file {

void ReadProgress::Add(const std::shared_ptr<const Seeker>& seeker) {
  std::lock_guard lock(mu_);
  seekers_.emplace(seeker->path(), seeker);
}

void ReadProgress::Remove(const Seeker& seeker) {
  std::lock_guard lock(mu_);
  auto [first, last] = seekers_.equal_range(seeker.path());
  for (auto it = first; it != last; ++it) {
    auto held = it->second.lock();
    if (held == nullptr || held.get() == &seeker) {
      seekers_.erase(it);
      return;
    }
  }
}

bool ReadProgress::Behind(const std::string& path) const {
  std::lock_guard lock(mu_);
  // Entries are stored under cleaned paths, so "/a/./b" must become "/a/b" to be found.
  auto [first, last] = seekers_.equal_range(CleanPath(path));
  for (auto it = first; it != last; ++it) {
    // The locked pointer keeps the seeker alive during the call.
    if (auto seeker = it->second.lock(); seeker != nullptr && seeker->Behind()) return true;
  }
  return false;
}

}  // namespace fq::ingest::file
