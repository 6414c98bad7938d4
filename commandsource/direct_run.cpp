/* Direct runs of commands in their callers' threads: per-context counts of
 * attempts and of ended runs, which callers refused the context wait on. */
#include "commandsource/direct_run.h"

#include <cstddef>
#include <functional>

#include "commandsource/background_loop.h"
#include "commandsource/futex.h"

namespace larkspin {

/* `word`: attempts in progress in the low 16 bits, ended runs (wrapping) in
 * the high 16; every change of it wakes the sleepers. */
struct alignas(64) DirectRun::Slot {
  std::atomic<uint32_t> word{0};
  std::atomic<uint32_t> sleepers{0};
};

namespace {

constexpr uint32_t kAttempt = 1;
constexpr uint32_t kAttemptMask = 0xffff;
constexpr uint32_t kEnded = uint32_t{1} << 16;
constexpr size_t kSlots = 64;

DirectRun::Slot slots[kSlots];

DirectRun::Slot *slot_for(GMainContext *context) {
  return &slots[std::hash<const void *>{}(context) / alignof(std::max_align_t) % kSlots];
}

void wake_sleepers(DirectRun::Slot *slot) {
  if (slot->sleepers.load(std::memory_order_seq_cst) != 0)
    futex_wake_all(slot->word);
}

}  // namespace

DirectRun::DirectRun(GMainContext *context) : context_(context), slot_(slot_for(context)) {}

DirectRun::~DirectRun() {
  if (!owned_)
    return;
  /* The background loop may have closed while this run held the default
   * context, leaving leases for this thread to answer; so may it in the
   * moment between the check and the release, so the check comes again
   * after it. The attempt stays counted throughout: callers refused the
   * context meanwhile wait for this run instead of queuing. */
  bool serves_leases = context_ == g_main_context_default();
  for (;;) {
    if (serves_leases && background_loop_needs_service())
      background_loop_serve_leases(context_);
    g_main_context_release(context_);
    /* Not acquired: the owner now (a loop, or another run that checks as
     * this one does once it lets go) answers them. */
    if (!serves_leases || !background_loop_needs_service() ||
        !g_main_context_acquire(context_))
      break;
  }
  slot_->word.fetch_add(kEnded - kAttempt, std::memory_order_seq_cst);
  wake_sleepers(slot_);
}

DirectRun::Outcome DirectRun::try_own() {
  uint32_t before = slot_->word.fetch_add(kAttempt, std::memory_order_seq_cst) + kAttempt;
  if (g_main_context_acquire(context_)) {
    owned_ = true;
    return Outcome::kOwned;
  }
  uint32_t after = slot_->word.fetch_sub(kAttempt, std::memory_order_seq_cst) - kAttempt;
  wake_sleepers(slot_);
  /* An attempt of another caller counted, or a run ended, while the
   * context was refused: that run may have been the owner. */
  if ((after & kAttemptMask) != 0 || (after & ~kAttemptMask) != (before & ~kAttemptMask)) {
    seen_ = after;
    return Outcome::kRunnerOwns;
  }
  return Outcome::kOtherOwner;
}

void DirectRun::wait_for_runner() {
  /* No other attempt was under way: the run that refused the context has
   * ended already, and the word may never change again. */
  if ((seen_ & kAttemptMask) == 0)
    return;
  slot_->sleepers.fetch_add(1, std::memory_order_seq_cst);
  while (slot_->word.load(std::memory_order_seq_cst) == seen_)
    futex_wait(slot_->word, seen_);
  slot_->sleepers.fetch_sub(1, std::memory_order_seq_cst);
}

}  // namespace larkspin
