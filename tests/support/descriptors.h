// Leaves the process no descriptor to spare, but for `keep`, until undone: accepting, opening
// and connecting fail with "Too many open files" meanwhile. A socket to connect while none is
// left is made before.
//
//   const int client = ::socket(AF_INET, SOCK_STREAM, 0);
//   fq::test::DescriptorsUsedUp used_up(0);
//   ConnectTo(client, port);  // waits in the listener's backlog
//   used_up.Undo();
//
// The address sanitizer's build checks each virtual call's object by reading its table through
// a pipe, so with no descriptor left every such call looks made on a dead object: such tests are
// left out of that build.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace fq::test {

class DescriptorsUsedUp {
 public:
  explicit DescriptorsUsedUp(int keep) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = ::open("/dev/null", O_RDONLY);
    ::close(highest);
    rlimit low = saved_;
    low.rlim_cur = static_cast<rlim_t>(highest + 64);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) fillers_.push_back(fd);
    for (int i = 0; i < keep && !fillers_.empty(); ++i) {
      ::close(fillers_.back());
      fillers_.pop_back();
    }
  }
  ~DescriptorsUsedUp() { Undo(); }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;
  void Undo() {
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
};

}  // namespace fq::test
