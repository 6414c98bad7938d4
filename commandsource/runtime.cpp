/* The library's one runtime, and its fork handlers. */
#include <pthread.h>

#include <new>

#include "commandsource/commandsource_private.h"

namespace larkspin {

namespace {

alignas(LibraryRuntime) unsigned char runtime_storage[sizeof(LibraryRuntime)];

void fork_prepare() { library_runtime().fork_prepare(); }
void fork_parent() { library_runtime().fork_parent(); }
void fork_child() { library_runtime().fork_child(); }

LibraryRuntime *make_runtime() {
  auto *runtime = new (runtime_storage) LibraryRuntime;
  pthread_atfork(fork_prepare, fork_parent, fork_child);
  return runtime;
}

}  // namespace

LibraryRuntime &library_runtime() {
  static LibraryRuntime *runtime = make_runtime();
  return *runtime;
}

}  // namespace larkspin
