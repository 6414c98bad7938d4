/*
 * Defines a pthread_create() that fails once when a shared flag is set and otherwise forwards to
 * the next definition.
 */
#include "tests/failing_thread_creation.h"

#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>

namespace larkspin_test {

std::atomic<bool> fail_next_thread_creation{false};

}  // namespace larkspin_test

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr,
                              void *(*start_routine)(void *), void *arg) noexcept {
  using Create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
  // RTLD_NEXT skips this definition; calling pthread_create() by name here would recurse.
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  // Tests and clears in one step, so one setting fails just one of several racing creations.
  if (larkspin_test::fail_next_thread_creation.exchange(false))
    return EAGAIN;
  return real(thread, attr, start_routine, arg);
}
