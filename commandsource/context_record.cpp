/* Context records: one per main context with command sources, found at a
 * source's creation in a short list, and direct runs of commands. */
#include "commandsource/context_record.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>

#include "commandsource/mainloop_thread.h"

namespace larkspin {

struct ContextRecord {
  explicit ContextRecord(GMainContext *context_) : context(context_) {}

  GMainContext *context; /* no reference: the sources hold theirs */
  ContextRecord *next = nullptr;
  unsigned sources = 0; /* under `records_lock` */

  std::mutex lock; /* guards the rest; taken with no other lock of the library */
  std::condition_variable run_ended;
  ThreadId runner = 0;  /* the caller holding the context for a direct run */
  uint64_t runs_ended = 0;
};

namespace {

/* The records, looked up only when a source is made or finalized. */
std::mutex records_lock;
ContextRecord *records = nullptr;

/* A child of fork() must not find the list locked by a thread it does not
 * have: the forking thread holds the lock across the fork. */
void lock_records() { records_lock.lock(); }
void unlock_records() { records_lock.unlock(); }
[[maybe_unused]] const int records_fork_safe =
    pthread_atfork(lock_records, unlock_records, unlock_records);

}  // namespace

ContextRecord *context_record_acquire(GMainContext *context) {
  std::lock_guard<std::mutex> held(records_lock);
  ContextRecord *record = records;
  while (record != nullptr && record->context != context)
    record = record->next;
  if (record == nullptr) {
    record = new ContextRecord(context);
    record->next = records;
    records = record;
  }
  record->sources++;
  return record;
}

void context_record_release(ContextRecord *record) {
  {
    std::lock_guard<std::mutex> held(records_lock);
    if (--record->sources != 0)
      return;
    ContextRecord **link = &records;
    while (*link != record)
      link = &(*link)->next;
    *link = record->next;
  }
  delete record;
}

DirectAttempt DirectRun::try_own() {
  std::lock_guard<std::mutex> held(record_->lock);
  if (g_main_context_acquire(record_->context)) {
    record_->runner = current_thread_id();
    owned_ = true;
    return DirectAttempt::kOwned;
  }
  if (record_->runner == 0)
    return DirectAttempt::kOtherOwner;
  runs_seen_ = record_->runs_ended;
  return DirectAttempt::kRunner;
}

void DirectRun::wait_for_runner() {
  std::unique_lock<std::mutex> held(record_->lock);
  record_->run_ended.wait(held, [this] { return record_->runs_ended != runs_seen_; });
}

DirectRun::~DirectRun() {
  if (!owned_)
    return;
  {
    std::lock_guard<std::mutex> held(record_->lock);
    g_main_context_release(record_->context);
    record_->runner = 0;
    record_->runs_ended++;
  }
  record_->run_ended.notify_all();
}

}  // namespace larkspin
