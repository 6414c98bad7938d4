/* The platform of the protocol check: the members the library's core asks
 * of its platform parameter (platform/glib_platform.h), each one a step of
 * the deterministic scheduler, over a model of what GLib does with them:
 *
 *  - a context has an owner, taken recursively; an iteration that cannot
 *    take it waits once, woken by a release (which signals one waiter of
 *    the context's condition, any of them) or by a loop's quit (which
 *    wakes them all), and then tries once more;
 *  - an iteration prepares the sources in order of priority, stopping
 *    below the first that is ready; sleeps in its poll until the context
 *    is woken when none is (a wake-up that came before is not lost, and
 *    each poll acknowledges it); dispatches the ready ones of the highest
 *    priority, each with a reference and one level deeper;
 *  - a source is destroyed once and finalized with its last reference;
 *  - a loop quit stops it running, wakes its context, and wakes every
 *    thread that waits for the context's ownership.
 *
 * Memory the core allocates comes from the run, which checks that nothing
 * is used after it was freed and that nothing is left at its end. */
#ifndef LARKSPIN_TESTS_PROTOCOL_MODEL_PLATFORM_H
#define LARKSPIN_TESTS_PROTOCOL_MODEL_PLATFORM_H

#include <glib.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "commandsource/spin_budget.h"
#include "tests/protocol/scheduler.h"

namespace protocol {

inline Scheduler &sched() { return Scheduler::current(); }

/* An atomic whose every operation is a step. Sequentially consistent: the
 * check explores interleavings; orderings are the sanitizers' part. */
template <class T>
class ModelAtomic {
 public:
  ModelAtomic(T value = T{}) : value_(value) { sched().object_born(this); }
  ~ModelAtomic() { sched().object_died(this); }
  ModelAtomic(const ModelAtomic &) = delete;
  ModelAtomic &operator=(const ModelAtomic &) = delete;

  T load(std::memory_order = std::memory_order_seq_cst) const {
    touch("atomic load");
    return value_;
  }
  void store(T value, std::memory_order = std::memory_order_seq_cst) {
    touch("atomic store");
    value_ = value;
  }
  T exchange(T value, std::memory_order = std::memory_order_seq_cst) {
    touch("atomic exchange");
    T old = value_;
    value_ = value;
    return old;
  }
  template <class... Orders>
  bool compare_exchange_strong(T &expected, T desired, Orders...) {
    touch("atomic compare-exchange");
    if (value_ == expected) {
      value_ = desired;
      return true;
    }
    expected = value_;
    return false;
  }
  template <class... Orders>
  bool compare_exchange_weak(T &expected, T desired, Orders... orders) {
    return compare_exchange_strong(expected, desired, orders...);
  }
  T fetch_add(T delta, std::memory_order = std::memory_order_seq_cst) {
    touch("atomic add");
    T old = value_;
    value_ = old + delta;
    return old;
  }
  T fetch_sub(T delta, std::memory_order = std::memory_order_seq_cst) {
    touch("atomic subtract");
    T old = value_;
    value_ = old - delta;
    return old;
  }
  T fetch_or(T bits, std::memory_order = std::memory_order_seq_cst) {
    touch("atomic or");
    T old = value_;
    value_ = old | bits;
    return old;
  }
  T fetch_and(T bits, std::memory_order = std::memory_order_seq_cst) {
    touch("atomic and");
    T old = value_;
    value_ = old & bits;
    return old;
  }
  operator T() const { return load(); }
  ModelAtomic &operator=(T value) {
    store(value);
    return *this;
  }

  /* For the model itself: no step. */
  T peek() const { return value_; }

 private:
  void touch(const char *what) const {
    sched().check_alive(this, what);
    sched().step(what);
  }

  T value_;
};

class ModelMutex {
 public:
  ModelMutex() { sched().object_born(this); }
  ~ModelMutex() { sched().object_died(this); }
  ModelMutex(const ModelMutex &) = delete;
  ModelMutex &operator=(const ModelMutex &) = delete;

  void lock();
  void unlock();

 private:
  bool held_ = false;
  int owner_ = -1;
};

class ModelCondVar {
 public:
  template <class Pred>
  void wait(std::unique_lock<ModelMutex> &held, Pred done) {
    while (!done())
      wait_once(held, -1);
  }
  bool wait_for_ns(std::unique_lock<ModelMutex> &held, int64_t timeout_ns) {
    return wait_once(held, sched().now() + timeout_ns);
  }
  void notify_all();

 private:
  bool wait_once(std::unique_lock<ModelMutex> &held, int64_t deadline);

  std::vector<std::shared_ptr<bool>> waiters_;
};

struct ModelContext;

/* The header every model source begins with, as a GSource does. */
struct ModelSource;
struct ModelSourceOps {
  /* `*timeout` comes in as -1 (none); 0 asks for a poll that does not
   * sleep. */
  bool (*prepare)(ModelSource *source, int *timeout);
  bool (*dispatch)(ModelSource *source); /* FALSE: remove the source */
  void (*finalize)(ModelSource *source);
};
struct ModelSource {
  ModelContext *context = nullptr;
  int priority = G_PRIORITY_DEFAULT;
  bool destroyed = false;
  int references = 1;
  const ModelSourceOps *ops = nullptr;
};

struct OwnershipWaiter {
  int actor;
  std::shared_ptr<bool> broadcast;
};

struct ModelContext {
  explicit ModelContext(std::string name_ = "a context") : name(std::move(name_)) {}
  std::string name;
  int owner = -1;
  int owner_count = 0;
  std::deque<OwnershipWaiter> waiters;
  int signals = 0; /* released to one waiter of the context's condition, any */
  bool wakeup = false;
  std::vector<ModelSource *> sources; /* by priority, then attach order */
  std::vector<int> depth;             /* g_main_depth() of each actor */
};

struct ModelLoop {
  ModelContext *context;
  bool running = true;
  int references = 1;
};

struct ModelThread {
  int actor;
};

struct FutexWaiter {
  const void *word;
  bool woken = false;
};

/* What a run's model holds besides the core's own state. */
struct ModelWorld {
  ModelContext default_context{"the default context"};
  std::vector<std::unique_ptr<ModelContext>> contexts;
  std::deque<FutexWaiter *> futex_waiters;
  std::vector<std::unique_ptr<ModelThread>> threads;
  /* Thread creations that fail, by number (1 for the first). */
  std::vector<int> failing_creations;
  int creations = 0;
  int criticals = 0;         /* "No mainloop has been registered" */
  int refused_cycles = 0;    /* synchronous commands refused by a cycle */
  /* Whether callers may watch for their answers (and loop threads stay
   * awake beside them): each thread on a CPU of its own. */
  bool cpus_of_their_own = false;

  static ModelWorld &current();
  ModelContext *new_context(std::string name);
};

struct ModelPlatform {
  template <class T>
  using Atomic = ModelAtomic<T>;
  /* The actors' threads end after their run: records die with it. */
  static constexpr bool kThreadsGiveBackRecords = false;
  using Mutex = ModelMutex;
  using CondVar = ModelCondVar;

  static void futex_wait(Atomic<uint32_t> &word, uint32_t expected);
  static void futex_wait_for(Atomic<uint32_t> &word, uint32_t expected, int64_t timeout_ns);
  static void futex_wake(Atomic<uint32_t> &word, int count);

  static void *alloc(size_t size) { return sched().alloc(size); }
  static void free(void *memory) { sched().free(memory); }
  static int64_t now_ns() { return sched().now(); }
  static void relax() { sched().step("pause"); }

  /* Callers watch for their answers, and loop threads stay awake beside
   * them, only in the runs that say each thread has a CPU of its own. */
  static larkspin::CpuSpan current_cpu_span() { return larkspin::kSeveralCpus; }
  static bool can_spin_beside(larkspin::CpuSpan) { return ModelWorld::current().cpus_of_their_own; }
  static void spun_in_vain() {}

  using Context = ModelContext;
  static Context *default_context() { return &ModelWorld::current().default_context; }
  static bool is_owner(Context *context);
  static bool acquire(Context *context);
  static void release(Context *context);
  static void wakeup(Context *context);
  static bool iterate(Context *context, bool may_block);
  static int depth();

  class IdleMarker {
   public:
    explicit IdleMarker(Context *context);
    ~IdleMarker();
    IdleMarker(const IdleMarker &) = delete;
    IdleMarker &operator=(const IdleMarker &) = delete;
    bool passed() const;

   private:
    ModelSource *source_;
  };

  class QuitWatch {
   public:
    QuitWatch() = default;
    ~QuitWatch() { detach(); }
    QuitWatch(const QuitWatch &) = delete;
    QuitWatch &operator=(const QuitWatch &) = delete;
    void attach(Context *context, ModelLoop *loop);
    void detach();

   private:
    ModelSource *source_ = nullptr;
  };

  using Loop = ModelLoop;
  static Loop *loop_new(Context *context);
  static Loop *loop_ref(Loop *loop);
  static void loop_unref(Loop *loop);
  static void loop_quit(Loop *loop);
  static bool loop_is_running(Loop *loop);

  using SourceBase = ModelSource;
  static void source_destroy(SourceBase *source);
  static void source_unref(SourceBase *source);

  using Thread = ModelThread *;
  using ThreadHandle = const void *;
  static Thread thread_create(void *(*body)(void *), void *data);
  static void thread_join(Thread thread);
  static void thread_detach(Thread thread);
  static ThreadHandle self_handle();

  static void critical_no_mainloop();
  static void critical_cycle_through_stop();
  static void critical_cycle_without_context();
};

/* The world of the run under way; NULL between runs. */
void set_current_world(ModelWorld *world);

/* GLib's g_source_attach(): the context takes a reference and wakes. */
void attach_source(ModelSource *source, ModelContext *context);

}  // namespace protocol

#endif /* LARKSPIN_TESTS_PROTOCOL_MODEL_PLATFORM_H */
