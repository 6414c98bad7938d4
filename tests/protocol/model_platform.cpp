/* The model platform's operations: locks, conditions and futexes as steps
 * of the scheduler, and GLib's contexts, loops, sources and threads as the
 * module comment of model_platform.h describes them. */
#include "tests/protocol/model_platform.h"

#include <algorithm>
#include <new>

namespace protocol {

namespace {

// Set by set_current_world() and dereferenced unchecked by ModelWorld::current(), so operations
// that reach the world must run while one is set.
ModelWorld *current_world = nullptr;

int me() { return sched().current_actor(); }

// Grows the table on first use: actor 3 on an empty vector makes four zeroed entries. Growth can
// move the entries, so use the returned reference at once and do not keep it.
int &depth_of(ModelContext *context, int actor) {
  if (static_cast<size_t>(actor) >= context->depth.size())
    context->depth.resize(actor + 1, 0);
  return context->depth[actor];
}

/* The dispatch depth is GLib's per thread, over all contexts. */
std::vector<int> thread_depth;

int &thread_depth_of(int actor) {
  if (static_cast<size_t>(actor) >= thread_depth.size())
    thread_depth.resize(actor + 1, 0);
  return thread_depth[actor];
}

// An owner of -1 means free. The owner may take the context again: its count goes 1, 2, and so on,
// and needs as many releases. This takes no scheduler step; the callers do.
bool try_acquire(ModelContext *context, int actor) {
  if (context->owner == -1) {
    context->owner = actor;
    context->owner_count = 0;
  }
  if (context->owner != actor)
    return false;
  context->owner_count++;
  return true;
}

void release_owner(ModelContext *context) {
  if (context->owner != me())
    sched().fail("a thread let go of a context it did not hold");
  if (--context->owner_count != 0)
    return;
  context->owner = -1;
  /* GLib signals the context's condition for the first waiter it lists;
   * whichever waiter of that condition wakes takes it. */
  if (!context->waiters.empty()) {
    context->waiters.pop_front();
    context->signals++;
  }
}

// Finalizing comes before the memory goes, since the finalizer still reads the source. The caller
// must own the reference it drops here.
void unref_source(ModelSource *source) {
  sched().check_alive(source, "a source's reference");
  if (--source->references != 0)
    return;
  if (source->ops->finalize != nullptr)
    source->ops->finalize(source);
  sched().free(source);
}

// The source must have been attached. The flag makes a second destruction a no-op, as when a
// dispatcher destroys its own source and then returns false. Dropping the context's reference may
// free the source, so callers that go on using it need one of their own.
void destroy_source(ModelSource *source) {
  if (source->destroyed)
    return;
  source->destroyed = true;
  auto &sources = source->context->sources;
  sources.erase(std::find(sources.begin(), sources.end(), source));
  unref_source(source); /* the context's */
}

/* GLib's g_main_context_wait_internal(): once, then one more try. */
bool wait_for_ownership(ModelContext *context) {
  // Shared with the waiter list, this flag is both what loop_quit() sets and the identity by which
  // the entry is found again below.
  auto broadcast = std::make_shared<bool>(false);
  context->waiters.push_back({me(), broadcast});
  sched().block("the ownership of " + context->name,
                [context, broadcast] { return *broadcast || context->signals > 0; });
  // A waiter woken by a broadcast does not use up a release's signal.
  if (!*broadcast && context->signals > 0)
    context->signals--;
  auto &waiters = context->waiters;
  // A release may already have taken this entry off the list, and then the search finds nothing.
  for (auto it = waiters.begin(); it != waiters.end(); ++it)
    if (it->broadcast == broadcast) {
      waiters.erase(it);
      break;
    }
  context->signals = std::min<int>(context->signals, static_cast<int>(waiters.size()));
  // Another thread may have taken the context first; the false returned then makes iterate() give
  // up, not wait again.
  return try_acquire(context, me());
}

// `base` must stay the first member: the ops get a ModelSource pointer and cast it back to this
// type.
struct IdleSource {
  ModelSource base;
  bool passed = false;
};

bool idle_prepare(ModelSource *, int *) { return true; }
// Returning false has iterate() destroy the source, but the marker's own reference keeps `passed`
// readable.
bool idle_dispatch(ModelSource *source) {
  reinterpret_cast<IdleSource *>(source)->passed = true;
  return false;
}
const ModelSourceOps idle_ops = {idle_prepare, idle_dispatch, nullptr};

struct WatchSource {
  ModelSource base;
  ModelLoop *loop;
  int actor;
};

// Ready only for the thread that attached the watch, and only once the loop has quit, so another
// thread iterating the context is not kept from its sleep by it.
bool watch_prepare(ModelSource *source, int *) {
  auto *watch = reinterpret_cast<WatchSource *>(source);
  return watch->actor == me() && !watch->loop->running;
}
bool watch_dispatch(ModelSource *) { return true; }
const ModelSourceOps watch_ops = {watch_prepare, watch_dispatch, nullptr};

}  // namespace

void ModelMutex::lock() {
  sched().check_alive(this, "a mutex lock");
  sched().step("lock a mutex");
  // unlock() leaves owner_ as it was, so owner_ means something only while held_ is true.
  if (held_ && owner_ == me())
    sched().fail("a mutex locked twice by one thread");
  if (held_)
    sched().block("a mutex", [this] { return !held_; });
  held_ = true;
  owner_ = me();
}

void ModelMutex::unlock() {
  sched().check_alive(this, "a mutex unlock");
  if (!held_ || owner_ != me())
    sched().fail("a mutex unlocked by a thread that does not hold it");
  held_ = false;
}

bool ModelCondVar::wait_once(std::unique_lock<ModelMutex> &held, int64_t deadline) {
  auto notified = std::make_shared<bool>(false);
  // Listed before the mutex is released: a notification that comes between the unlock and the
  // block finds the flag and is not lost.
  waiters_.push_back(notified);
  held.unlock();
  bool woken = sched().block("a condition", [notified] { return *notified; }, deadline);
  // notify_all() has emptied the list if it woke us; after a timeout the entry is still there and
  // must go.
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), notified), waiters_.end());
  held.lock();
  return woken;
}

void ModelCondVar::notify_all() {
  sched().step("notify a condition");
  for (auto &waiter : waiters_)
    *waiter = true;
  waiters_.clear();
}

ModelWorld &ModelWorld::current() { return *current_world; }

ModelContext *ModelWorld::new_context(std::string name) {
  contexts.push_back(std::make_unique<ModelContext>(std::move(name)));
  return contexts.back().get();
}

// Depths are indexed by actor number, so those of one run must not carry over to the next.
void set_current_world(ModelWorld *world) {
  current_world = world;
  thread_depth.clear();
}

void ModelPlatform::futex_wait(Atomic<uint32_t> &word, uint32_t expected) {
  futex_wait_for(word, expected, -1);
}

void ModelPlatform::futex_wait_for(Atomic<uint32_t> &word, uint32_t expected, int64_t timeout_ns) {
  sched().check_alive(&word, "a futex wait");
  sched().step("futex wait");
  // No step lies between this comparison and the listing below, so no wake can fall between them
  // unseen.
  if (word.peek() != expected)
    return;
  // The list holds the address of this local, which is why it must be removed before the function
  // returns.
  FutexWaiter waiter{&word};
  auto &waiters = ModelWorld::current().futex_waiters;
  waiters.push_back(&waiter);
  sched().block("a futex", [&waiter] { return waiter.woken; },
                timeout_ns < 0 ? -1 : sched().now() + timeout_ns);
  waiters.erase(std::remove(waiters.begin(), waiters.end(), &waiter), waiters.end());
}

void ModelPlatform::futex_wake(Atomic<uint32_t> &word, int count) {
  sched().step("futex wake");
  // Waiters are woken oldest first. One already woken may still be listed until it runs; skipping
  // it keeps it from using up the count, so with a count of 1 the next one is woken.
  for (FutexWaiter *waiter : ModelWorld::current().futex_waiters)
    if (count > 0 && waiter->word == &word && !waiter->woken) {
      waiter->woken = true;
      count--;
    }
}

bool ModelPlatform::is_owner(Context *context) {
  sched().step("is the context's owner?");
  return context->owner == me();
}

bool ModelPlatform::acquire(Context *context) {
  sched().step("acquire a context");
  return try_acquire(context, me());
}

void ModelPlatform::release(Context *context) {
  sched().step("release a context");
  release_owner(context);
}

void ModelPlatform::wakeup(Context *context) {
  sched().step("wake a context");
  context->wakeup = true;
}

bool ModelPlatform::iterate(Context *context, bool may_block) {
  sched().step("iterate: take the context");
  if (!try_acquire(context, me())) {
    if (!may_block || !wait_for_ownership(context))
      return false;
  }
  /* Prepare, by priority, stopping below the first ready one. Every
   * source walked over is held by a reference meanwhile, as GLib's
   * iterator holds it. */
  std::vector<ModelSource *> sources = context->sources;
  // The walk uses a copy, and these references keep its entries alive while other actors attach or
  // destroy sources at the steps below.
  for (ModelSource *source : sources)
    source->references++;
  std::vector<ModelSource *> ready;
  bool sleeps = may_block;
  for (ModelSource *source : sources) {
    if (source->destroyed)
      continue;
    // The list is sorted, so all ready sources share one priority: with one ready at 0, an idle
    // source at 200 is not even prepared.
    if (!ready.empty() && source->priority > ready.front()->priority)
      break;
    sched().step("prepare a source");
    int timeout = -1;
    // Checked again because the source may have been destroyed during the step. The reference
    // taken here lasts until after the dispatch.
    if (!source->destroyed && source->ops->prepare(source, &timeout)) {
      source->references++;
      ready.push_back(source);
    }
    if (timeout == 0)
      sleeps = false;
  }
  for (ModelSource *source : sources)
    unref_source(source);
  /* Poll: sleep for a wake-up when nothing is ready and no source asked
   * for a poll that does not; acknowledge it. */
  if (ready.empty() && sleeps && !context->wakeup)
    sched().block("a wake-up of " + context->name, [context] { return context->wakeup; });
  // Cleared before dispatching, so a wake-up made by a dispatcher remains for the next iteration.
  context->wakeup = false;
  for (ModelSource *source : ready) {
    // A dispatcher that ran earlier in this loop may have destroyed this source.
    if (!source->destroyed) {
      depth_of(context, me())++;
      thread_depth_of(me())++;
      sched().step("dispatch a source");
      bool keep = source->ops->dispatch(source);
      // Looked up afresh, since a nested iteration or another actor may have resized the table
      // during the dispatch.
      thread_depth_of(me())--;
      depth_of(context, me())--;
      if (!keep)
        destroy_source(source);
    }
    unref_source(source);
  }
  sched().step("iterate: let go of the context");
  release_owner(context);
  return !ready.empty();
}

int ModelPlatform::depth() { return thread_depth_of(me()); }

// The marker keeps the source's initial reference and the context takes a second. At idle priority
// the source is dispatched only by an iteration that finds no source of higher priority ready.
ModelPlatform::IdleMarker::IdleMarker(Context *context) {
  auto *idle = new (sched().alloc(sizeof(IdleSource))) IdleSource;
  idle->base.priority = G_PRIORITY_DEFAULT_IDLE;
  idle->base.ops = &idle_ops;
  source_ = &idle->base;
  attach_source(source_, context);
}

ModelPlatform::IdleMarker::~IdleMarker() {
  sched().step("remove an idle source");
  destroy_source(source_);
  unref_source(source_);
}

bool ModelPlatform::IdleMarker::passed() const {
  return reinterpret_cast<IdleSource *>(source_)->passed;
}

// Call this on the thread that will iterate, as the watch is ready for that actor alone. It
// overwrites source_, so detach an earlier watch first.
void ModelPlatform::QuitWatch::attach(Context *context, ModelLoop *loop) {
  auto *watch = new (sched().alloc(sizeof(WatchSource))) WatchSource;
  watch->base.ops = &watch_ops;
  watch->loop = loop;
  watch->actor = me();
  source_ = &watch->base;
  attach_source(source_, context);
}

void ModelPlatform::QuitWatch::detach() {
  if (source_ == nullptr)
    return;
  sched().step("remove a quit watch");
  destroy_source(source_);
  unref_source(source_);
  // Makes a second detach(), such as the destructor's, do nothing.
  source_ = nullptr;
}

// A loop counts as running from its creation, so a quit that comes before its first iteration
// still takes effect.
ModelLoop *ModelPlatform::loop_new(Context *context) {
  sched().step("make a loop");
  auto *loop = static_cast<ModelLoop *>(sched().alloc(sizeof(ModelLoop)));
  *loop = ModelLoop{context};
  return loop;
}

ModelLoop *ModelPlatform::loop_ref(Loop *loop) {
  sched().check_alive(loop, "a loop's reference");
  sched().step("ref a loop");
  loop->references++;
  return loop;
}

void ModelPlatform::loop_unref(Loop *loop) {
  sched().check_alive(loop, "a loop's reference");
  sched().step("unref a loop");
  if (--loop->references == 0)
    sched().free(loop);
}

void ModelPlatform::loop_quit(Loop *loop) {
  sched().check_alive(loop, "a loop's quit");
  sched().step("quit a loop");
  loop->running = false;
  loop->context->wakeup = true;
  // Only threads listed now are woken; one that starts waiting later gets a flag of its own.
  for (auto &waiter : loop->context->waiters)
    *waiter.broadcast = true;
}

bool ModelPlatform::loop_is_running(Loop *loop) {
  sched().check_alive(loop, "a loop's state");
  sched().step("is the loop running?");
  return loop->running;
}

void ModelPlatform::source_destroy(SourceBase *source) {
  sched().check_alive(source, "a source's destruction");
  sched().step("destroy a source");
  destroy_source(source);
}

void ModelPlatform::source_unref(SourceBase *source) {
  sched().step("unref a source");
  unref_source(source);
}

ModelThread *ModelPlatform::thread_create(void *(*body)(void *), void *data) {
  sched().step("create a thread");
  ModelWorld &world = ModelWorld::current();
  // Failed attempts count too: with failing_creations holding 2, the second call returns null and
  // the third is number 3.
  int number = ++world.creations;
  if (std::find(world.failing_creations.begin(), world.failing_creations.end(), number) !=
      world.failing_creations.end())
    return nullptr;
  world.threads.push_back(std::make_unique<ModelThread>());
  ModelThread *thread = world.threads.back().get();
  thread->actor = sched().spawn("loop thread " + std::to_string(number), [body, data] { body(data); });
  return thread;
}

// The record stays owned by the world, so a join frees nothing.
void ModelPlatform::thread_join(Thread thread) {
  sched().step("join a thread");
  int actor = thread->actor;
  sched().block("a thread to end", [actor] { return sched().finished(actor); });
}

void ModelPlatform::thread_detach(Thread) { sched().step("detach a thread"); }

const void *ModelPlatform::self_handle() { return &sched().actor_name(me()); }

void ModelPlatform::critical_no_mainloop() {
  sched().step("log a critical");
  ModelWorld::current().criticals++;
}

void ModelPlatform::critical_cycle_through_stop() {
  sched().step("log a critical");
  ModelWorld::current().refused_cycles++;
}

// Shares its counter with the cycle through a stop, apart from `criticals`, whose exact number
// scenarios check.
void ModelPlatform::critical_cycle_without_context() {
  sched().step("log a critical");
  ModelWorld::current().refused_cycles++;
}

void attach_source(ModelSource *source, ModelContext *context) {
  sched().step("attach a source");
  source->context = context;
  source->references++; /* the context's */
  auto &sources = context->sources;
  // upper_bound places the source after those of equal priority: a new 0 among 0, 0, 200 goes to
  // index 2. iterate() relies on this order.
  auto at = std::upper_bound(sources.begin(), sources.end(), source,
                             [](ModelSource *a, ModelSource *b) { return a->priority < b->priority; });
  sources.insert(at, source);
  context->wakeup = true;
}

}  // namespace protocol
