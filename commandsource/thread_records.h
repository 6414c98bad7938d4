/* Internal: the threads that use the library, each with a record that
 * other threads may read without a lock: its identity, and the waits it is
 * in. A synchronous caller publishes its wait (for which thread, for what)
 * in a level of its record, with the event its answer sets and an inbox:
 * a caller whose command would close a cycle of waits hands the command to
 * the waiting thread of that cycle, which runs it inside its wait.
 *
 * Records live in chunks that are never freed and are reused once their
 * thread has ended, so a record found by an old id may belong to a later
 * thread: the id in it tells. A thread's id is its slot and a serial
 * number, never reused; the background loop's threads carry a bit of their
 * own. Over the platform parameter P. */
#ifndef LARKSPIN_COMMANDSOURCE_THREAD_RECORDS_H
#define LARKSPIN_COMMANDSOURCE_THREAD_RECORDS_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#include "commandsource/command_queue.h"
#include "commandsource/thread_identity.h"
#include "commandsource/wait_event.h"

namespace larkspin {

/* What a published wait waits for. */
enum class WaitKind : uint8_t {
  kCommand, /* the answer to a synchronous command, from `waits_for` */
  kStop,    /* the background loop's thread to end, after the last stop */
};

/* One wait of a thread: its event, the command it waits for, and what
 * others may read of it. Only the waiting thread opens and closes it;
 * senders read it and deliver into its inbox. The event and the hot part
 * of the command share the first cache line, the one the answering thread
 * pulls over. */
template <class P>
class alignas(64) WaitLevel {
 public:
  using Holder = CommandHolder<P>;

  /* The waiting thread, before anything may set the event. */
  void open(ThreadId waits_for, WaitKind kind) {
    stamp_ = static_cast<uint16_t>(stamp_ + 1);
    waits_for_.store(waits_for, std::memory_order_relaxed);
    kind_.store(kind, std::memory_order_relaxed);
    event.reset();
    /* Published by the store of the record's depth that follows. */
    inbox_.store(pack(stamp_, nullptr), std::memory_order_relaxed);
  }

  /* The waiting thread, done: no delivery is taken any more; returns those
   * taken but not served, linked through `next`. */
  Holder *close() {
    waits_for_.store(0, std::memory_order_relaxed);
    uint64_t old = inbox_.exchange(kClosed, std::memory_order_seq_cst);
    return old == kClosed ? nullptr : holder_of(old);
  }

  /* The thread that took the command waited for, to run it: the wait is
   * for that thread now. */
  void answered_by(ThreadId thread) { waits_for_.store(thread, std::memory_order_seq_cst); }

  /* What a sender reads. */
  ThreadId waits_for() const { return waits_for_.load(std::memory_order_seq_cst); }
  WaitKind kind() const { return kind_.load(std::memory_order_relaxed); }
  uint64_t inbox_word() const { return inbox_.load(std::memory_order_seq_cst); }
  static uint16_t stamp_of(uint64_t word) { return static_cast<uint16_t>(word >> kStampShift); }
  static bool is_open(uint64_t word) { return word != kClosed; }

  /* A sender: hands `holder` to this wait, if it is still the one of
   * `stamp`, and wakes it. */
  bool deliver(Holder *holder, uint16_t stamp) {
    uint64_t word = inbox_.load(std::memory_order_relaxed);
    do {
      if (word == kClosed || stamp_of(word) != stamp)
        return false;
      holder->next = holder_of(word);
    } while (!inbox_.compare_exchange_weak(word, pack(stamp, holder), std::memory_order_acq_rel,
                                           std::memory_order_relaxed));
    event.nudge();
    return true;
  }

  /* The waiting thread: takes what was delivered, oldest first. */
  Holder *take_delivered() {
    uint64_t old = inbox_.exchange(pack(stamp_, nullptr), std::memory_order_acq_rel);
    Holder *newest_first = holder_of(old);
    Holder *oldest_first = nullptr;
    while (newest_first != nullptr) {
      Holder *next = newest_first->next;
      newest_first->next = oldest_first;
      oldest_first = newest_first;
      newest_first = next;
    }
    return oldest_first;
  }

  /* Set by whoever answers the command waited for; nudged by senders. */
  WaitEvent<P> event;
  /* A synchronous caller's own command, set up after open(). */
  Holder holder;

 private:
  /* Stamp in the top 16 bits, a holder's address (48 bits on every 64-bit
   * Linux) below. */
  static constexpr int kStampShift = 48;
  static constexpr uint64_t kAddressMask = (uint64_t{1} << kStampShift) - 1;
  static constexpr uint64_t kClosed = ~uint64_t{0};
  static uint64_t pack(uint16_t stamp, Holder *holder) {
    return (uint64_t{stamp} << kStampShift) | (reinterpret_cast<uintptr_t>(holder) & kAddressMask);
  }
  static Holder *holder_of(uint64_t word) {
    return reinterpret_cast<Holder *>(static_cast<uintptr_t>(word & kAddressMask));
  }

  typename P::template Atomic<uint64_t> inbox_{kClosed};
  typename P::template Atomic<ThreadId> waits_for_{0};
  typename P::template Atomic<WaitKind> kind_{WaitKind::kCommand};
  uint16_t stamp_ = 0; /* the waiting thread's own */
};

template <class P>
struct alignas(64) ThreadRecord {
  /* Published waits deeper than this are not published: the thread still
   * waits, but nobody can hand it a command. */
  static constexpr unsigned kLevels = 8;

  typename P::template Atomic<ThreadId> id{0};
  typename P::template Atomic<uint32_t> depth{0};
  /* While the slot is free: the next free slot, 0 for none (under the
   * records' slots lock). */
  uint32_t next_free = 0;
  WaitLevel<P> levels[kLevels];

  /* The innermost published wait, or NULL. */
  WaitLevel<P> *innermost() {
    uint32_t published = depth.load(std::memory_order_seq_cst);
    return published == 0 ? nullptr : &levels[published - 1];
  }
};

template <class P>
class ThreadRecords {
 public:
  using Record = ThreadRecord<P>;

  ThreadRecords() = default;
  ThreadRecords(const ThreadRecords &) = delete;
  ThreadRecords &operator=(const ThreadRecords &) = delete;
  ~ThreadRecords() {
    for (auto &chunk : chunks_)
      if (Record *records = chunk.load(std::memory_order_relaxed))
        delete_chunk(records);
  }

  /* The calling thread: its id and its record, made on first use (NULL
   * when every slot is taken: the thread then publishes no wait). */
  struct Self {
    ThreadId id;
    Record *record;
  };
  Self self() {
    Local &local = local_;
    if (local.owner != this)
      adopt(local);
    return {local.id, local.record};
  }

  ThreadId self_id() { return self().id; }

  /* The record of the thread `id` names, while that thread has it. */
  Record *find(ThreadId id) {
    uint32_t slot = static_cast<uint32_t>(id & kSlotMask);
    if (slot == 0)
      return nullptr;
    Record *chunk = chunks_[slot / kChunk].load(std::memory_order_acquire);
    if (chunk == nullptr)
      return nullptr;
    Record *record = &chunk[slot % kChunk];
    return record->id.load(std::memory_order_seq_cst) == id ? record : nullptr;
  }

  /* fork(): a thread that ends gives its slot back under the lock, which
   * the child must not find held. */
  void fork_prepare() { slots_lock_.lock(); }
  void fork_parent() { slots_lock_.unlock(); }
  void fork_child() { slots_lock_.unlock(); }

  /* Called first thing on a new background loop thread: its id gets the
   * bit that tells a background loop thread. */
  ThreadId become_background_loop_thread() {
    Local &local = local_;
    if (local.owner != this)
      adopt(local);
    local.id |= kBackgroundLoopThreadBit;
    if (local.record != nullptr)
      local.record->id.store(local.id, std::memory_order_seq_cst);
    return local.id;
  }

 private:
  static constexpr unsigned kSlotBits = 16;
  static constexpr ThreadId kSlotMask = (ThreadId{1} << kSlotBits) - 1;
  static constexpr unsigned kChunk = 16;
  static constexpr unsigned kChunks = (1u << kSlotBits) / kChunk;

  /* What a thread keeps of its record: plain data, read on every call
   * without a guard or an initialiser. */
  struct Local {
    ThreadRecords *owner;
    Record *record;
    ThreadId id;
    uint32_t slot;
  };
  /* Gives the slot back as its thread ends (where the platform's threads
   * end on their own); made once per thread, when the thread is adopted. */
  struct Leaver {
    bool armed = false;
    ~Leaver() {
      Local &local = local_;
      if (armed && local.owner != nullptr) {
        local.owner->give_back(local);
        /* A call from a later destructor of this thread publishes nothing. */
        local.record = nullptr;
        local.slot = 0;
      }
    }
  };

  void adopt(Local &local) {
    uint32_t slot = take_slot();
    ThreadId serial = serial_.fetch_add(1, std::memory_order_relaxed) + 1;
    if constexpr (P::kThreadsGiveBackRecords)
      leaver_.armed = true;
    local.owner = this;
    local.slot = slot;
    local.id = (serial << kSlotBits) | slot;
    local.record = slot == 0 ? nullptr : record_of_slot(slot);
    if (local.record != nullptr)
      local.record->id.store(local.id, std::memory_order_seq_cst);
  }

  void give_back(Local &local) {
    if (local.record != nullptr)
      local.record->id.store(0, std::memory_order_seq_cst);
    std::lock_guard<std::mutex> held(slots_lock_);
    if (local.slot != 0) {
      record_of_slot(local.slot)->next_free = free_head_;
      free_head_ = local.slot;
    }
  }

  /* 0 when none is left. Slot 0 is never used. */
  uint32_t take_slot() {
    std::lock_guard<std::mutex> held(slots_lock_);
    if (free_head_ != 0) {
      uint32_t slot = free_head_;
      free_head_ = record_of_slot(slot)->next_free;
      return slot;
    }
    if (next_slot_ > kSlotMask)
      return 0;
    uint32_t slot = next_slot_++;
    std::atomic<Record *> &chunk = chunks_[slot / kChunk];
    if (chunk.load(std::memory_order_relaxed) == nullptr) {
      chunk.store(new_chunk(), std::memory_order_release);
    }
    return slot;
  }

  /* Records start on cache lines of their own, which the platform's
   * allocator does not promise: a chunk is placed in a larger block, whose
   * address is kept just before it. */
  static Record *new_chunk() {
    constexpr uintptr_t kAlign = alignof(Record);
    void *block = P::alloc(sizeof(Record) * kChunk + kAlign + sizeof(void *));
    uintptr_t start =
        (reinterpret_cast<uintptr_t>(block) + sizeof(void *) + kAlign - 1) & ~(kAlign - 1);
    reinterpret_cast<void **>(start)[-1] = block;
    auto *records = reinterpret_cast<Record *>(start);
    for (unsigned i = 0; i < kChunk; i++)
      new (&records[i]) Record;
    return records;
  }

  static void delete_chunk(Record *records) {
    for (unsigned i = 0; i < kChunk; i++)
      records[i].~Record();
    P::free(reinterpret_cast<void **>(records)[-1]);
  }

  Record *record_of_slot(uint32_t slot) {
    return &chunks_[slot / kChunk].load(std::memory_order_acquire)[slot % kChunk];
  }

  /* Initial-exec: a fixed offset from the thread pointer instead of a call
   * to find the variable, at the price of a few bytes of the static TLS
   * that the C library keeps for shared objects. */
  static inline thread_local Local local_ __attribute__((tls_model("initial-exec"))) = {};
  static inline thread_local Leaver leaver_;

  /* Slots are taken as threads first call in, which is rare: a plain lock,
   * not a step of the protocol. */
  std::mutex slots_lock_;
  /* The slots of ended threads, linked through their records: taking and
   * giving back allocate nothing. */
  uint32_t free_head_ = 0;
  uint32_t next_slot_ = 1;
  std::atomic<ThreadId> serial_{0};
  std::atomic<Record *> chunks_[kChunks] = {};
};

}  // namespace larkspin

#endif /* LARKSPIN_COMMANDSOURCE_THREAD_RECORDS_H */
