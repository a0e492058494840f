// One program evaluated by many threads at once over shared data, including the first fill
// of the pattern caches (run under ThreadSanitizer with the tsan preset).
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

#include "fq/expr/program.h"

namespace fq::expr {
namespace {

TEST(CelConcurrency, SixteenThreadsShareOneProgram) {
  auto program = NewProgram(
      "shared",
      "regex_match(item.msg, '^disk') && regex_capture(item.msg, '(?P<w>\\\\w+)').w == 'disk' &&"
      " regex_match(item.msg, item.pattern) && item.msg.matches(item.pattern) &&"
      " item.tags.filter(t, t != '').size() == 2 && json(item.payload).n == 1.0 &&"
      " first_non_empty(['', item.level]) == 'error' && from_k8s('p', 'a') == ''");
  ASSERT_TRUE(program) << program.error().message();
  const fq::ValueMap shared{{"item", fq::Value::Map({{"msg", fq::Value("disk full on /dev/sda1")},
                                                     {"pattern", fq::Value("full")},
                                                     {"level", fq::Value("error")},
                                                     {"tags", fq::Value::Texts({"a", "b"})},
                                                     {"payload", fq::Value("{\"n\": 1}")}})}};
  constexpr int kThreads = 16;
  constexpr int kRounds = 300;
  std::barrier start(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Every other thread also evaluates its own data, with a pattern of its own.
      fq::ValueMap own{{"item", fq::Value::Map({{"msg", fq::Value("disk ok")},
                                                {"pattern", fq::Value(Sprintf("ok|t%d", t))},
                                                {"level", fq::Value("error")},
                                                {"tags", fq::Value::Texts({"x", "y"})},
                                                {"payload", fq::Value("{\"n\": 1}")}})}};
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        auto v = program.value()->Eval(t % 2 == 0 || i % 2 == 0 ? shared : own);
        if (!v || v->kind() != cel::Kind::kBool || !v->AsBool()) failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace fq::expr
