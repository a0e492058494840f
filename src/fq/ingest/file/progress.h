// Which files the run's tailers are reading and whether each has reached the end of its file.
// File discovery asks it before it lets a file go: a file that is no longer new enough to be
// picked up is still kept while a tailer is behind on it, so no unread line is dropped.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace fq::ingest::file {

class Seeker;

class ReadProgress {
 public:
  // A started tailer's seeker, under its cleaned path.
  void Add(const std::shared_ptr<const Seeker>& seeker);
  void Remove(const Seeker& seeker);
  // True while a tailer of `path` has not read to the end of what it last saw of the file.
  bool Behind(const std::string& path) const;

 private:
  mutable std::mutex mu_;
  std::multimap<std::string, std::weak_ptr<const Seeker>> seekers_;
};

}  // namespace fq::ingest::file
