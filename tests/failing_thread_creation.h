/* A stand-in for pthread_create() that the test binary puts ahead of the
 * C library's (GLib's threads are created through it): while the flag is
 * set, the next thread creation fails with EAGAIN and clears it. */
#ifndef LARKSPIN_TESTS_FAILING_THREAD_CREATION_H
#define LARKSPIN_TESTS_FAILING_THREAD_CREATION_H

#include <atomic>

namespace larkspin_test {

extern std::atomic<bool> fail_next_thread_creation;

}  // namespace larkspin_test

#endif /* LARKSPIN_TESTS_FAILING_THREAD_CREATION_H */
