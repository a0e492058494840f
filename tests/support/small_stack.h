// Runs a test's body on a thread of its own with a stack of a chosen size, for code whose depth
// of nested calls is what the test is about:
//
//   test::OnThreadWithStack(size_t{256} << 10, [&] { deep.Level(0); });
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <functional>

namespace fq::test {

// Runs `body` on a new thread with `stack_bytes` of stack and waits for it.
inline void OnThreadWithStack(size_t stack_bytes, std::function<void()> body) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  const int made = pthread_create(
      &thread, &attr,
      [](void* fn) -> void* {
        (*static_cast<std::function<void()>*>(fn))();
        return nullptr;
      },
      &body);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(made, 0);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

}  // namespace fq::test
