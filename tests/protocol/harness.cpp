/* A run of a protocol scenario: sources and commands over the model, the
 * calls a program makes, and the checks at the end of every run. */
#include "tests/protocol/harness.h"

#include <new>

namespace protocol {

namespace {

// Drives one run from setup to verdict. The scenario adds sources, commands and actors, then
// run_and_check() spawns the cleanup actor, runs the scheduler and judges what is left. execute()
// notes the sender and the call in `pending` before entering the library; the dispatch callbacks
// come back through run_command(), which counts the run and has check_nested() judge where it
// happened. check_commands() later compares those counts with the calls' results. The callbacks
// find their run through this pointer, so only one Run may be live at a time.
Run *current_run = nullptr;

/* What a runner source's command carries, as a RunnerData does: the
 * dispatcher releases it, or the core when it refuses or discards it. */
struct Box {
  Command *command;
};

// Counts before the body runs: a body may iterate a nested loop, and check_nested() takes a
// nonzero count on the innermost call to mean that its command has already started.
void run_command(Command *command) {
  command->ran++;
  if (command->context->owner != sched().current_actor())
    command->ran_without_context = true;
  current_run->check_nested(command);
  if (command->body)
    command->body();
}

void dispatch_command(guint32, gpointer data, gpointer) {
  run_command(static_cast<Command *>(data));
}

void dispatch_runner(guint32 code, gpointer data, gpointer) {
  if (code != larkspin::RUNNER_COMMAND)
    sched().fail("a runner source got another code than its own");
  auto *box = static_cast<Box *>(data);
  Command *command = box->command;
  P::free(box);
  run_command(command);
}

// The cast relies on the ModelSource lying at the very start of a Source.
Source *source_of(ModelSource *base) { return reinterpret_cast<Source *>(base); }

bool source_prepare(ModelSource *base, int *timeout) { return source_of(base)->prepare(timeout); }

bool source_dispatch(ModelSource *base) {
  source_of(base)->dispatch();
  return true;
}

// The index is read before the destructor ends the object. Marking it finalized is what lets the
// cleanup stop iterating this source's context. The storage itself is not freed here.
void source_finalize(ModelSource *base) {
  Source *source = source_of(base);
  source->leave_record();
  current_run->finalized(source->index);
  source->~Source();
}

const ModelSourceOps command_source_ops = {source_prepare, source_dispatch, source_finalize};

}  // namespace

Run::Run(Chooser &chooser, int max_steps) : scheduler_(chooser, max_steps) {
  current_run = this;
  set_current_world(&world_);
  runtime_ = std::make_unique<Runtime>();
}

// The runtime goes while the world is still set, the reverse of the constructor. After a full
// run_and_check() it is already gone, and the reset does nothing.
Run::~Run() {
  runtime_.reset();
  set_current_world(nullptr);
  current_run = nullptr;
}

Source *Run::new_source(std::string name, ModelContext *context, bool runner) {
  ModelSource header;
  header.ops = &command_source_ops;
  void *memory = P::alloc(sizeof(Source));
  auto *source = new (memory) Source(header, runtime_.get(),
                                     runner ? dispatch_runner : dispatch_command, nullptr,
                                     context, runner ? TRUE : FALSE);
  // Taken before the push, so that sources_[index] is this source. Attaching comes last, once the
  // callbacks can rely on the index.
  source->index = sources_.size();
  sources_.push_back({source, context, std::move(name)});
  source->join_record();
  attach_source(&source->base, context);
  return source;
}

// Context and source name are copied because check_commands() reads the name after the source has
// been torn down. Each command is allocated on its own, so its address survives growth of the
// list.
Command *Run::command(std::string name, Source *source, std::function<void()> body) {
  commands_.push_back(std::make_unique<Command>());
  Command *command = commands_.back().get();
  command->name = std::move(name);
  command->source = source;
  command->context = source->context;
  command->source_name = sources_[source->index].name;
  command->body = std::move(body);
  return command;
}

Flag &Run::flag() {
  flags_.push_back(std::make_unique<Flag>());
  return *flags_.back();
}

int Run::actor(std::string name, std::function<void()> body) {
  actors_.push_back(scheduler_.spawn(std::move(name), std::move(body)));
  return actors_.back();
}

// With two calls, one returned and one inside, the source has 2 counts: 2 - 1 + 1 reaches 2 and
// the wait ends.
void Run::wait_until_inside(Source *source, std::vector<Command *> calls) {
  sched().block("calls inside the library", [source, calls] {
    size_t returned = 0;
    for (Command *call : calls)
      returned += call->result.has_value() ? 1 : 0;
    /* One count is the source's own, until its teardown. */
    return source->refs.peek() - 1 + returned >= calls.size();
  });
}

void Run::check_nested(Command *command) {
  const int self = sched().current_actor();
  // A sender of -1 means the command did not come through execute(), so nobody waits for it and
  // there is no cycle to look for.
  if (command->sender < 0 || command->sender == self)
    return;
  /* Dispatched by a loop, or by a nested loop of a command this actor runs
   * itself: not inside a call's wait. */
  if (static_cast<size_t>(self) >= pending.size() || pending[self].empty() ||
      pending[self].back()->ran != 0)
    return;
  /* From this actor's innermost call, through whoever holds the context of
   * each call waited for, back to the sender? */
  int hop = self;
  // Say actor 1 runs a command sent by 3, while 1 waits on a context held by 2 and 2 on one held
  // by 3: the hops go 1, 2, 3 and the sender is found. The bound ends the walk when the waits form
  // a cycle that leaves the sender out.
  for (int i = 0; i < 16; i++) {
    if (static_cast<size_t>(hop) >= pending.size() || pending[hop].empty())
      break;
    int holder = pending[hop].back()->context->owner;
    if (holder == command->sender)
      return;
    if (holder < 0 || holder == hop)
      break;
    hop = holder;
  }
  sched().fail("command " + command->name + " ran inside the call of " +
               sched().actor_name(self) + ", which waits for no cycle through its sender");
}

gboolean Run::execute(Command *command) {
  Source *source = command->source;
  const int self = sched().current_actor();
  command->sender = self;
  if (static_cast<size_t>(self) >= pending.size())
    pending.resize(self + 1);
  // Pushed before the call, since other commands may be dispatched inside it and check_nested()
  // then reads this entry.
  pending[self].push_back(command);
  gboolean result;
  if (source->is_runner) {
    auto *box = static_cast<Box *>(P::alloc(sizeof(Box)));
    box->command = command;
    result = larkspin::SyncCall<P>::call(source, larkspin::RUNNER_COMMAND, box);
  } else {
    result = larkspin::SyncCall<P>::call(source, 1, command);
  }
  // Looked up again by index: another actor's execute() may have resized `pending` during the
  // call.
  pending[self].pop_back();
  command->result = result;
  return result;
}

// Leaves `result` empty, so check_commands() only checks that the command ran at most once and
// with its context held. A refused box is still the caller's and is freed here, whereas execute()
// never frees its own.
gboolean Run::execute_async(Command *command) {
  Source *source = command->source;
  if (!source->is_runner)
    return source->submit_async(Source::new_async_holder(1, command));
  auto *box = static_cast<Box *>(P::alloc(sizeof(Box)));
  box->command = command;
  if (source->submit_async(Source::new_async_holder(larkspin::RUNNER_COMMAND, box)))
    return TRUE;
  P::free(box);
  return FALSE;
}

void Run::free_source(Source *source) {
  // Keeps the cleanup from requesting a second teardown.
  sources_[source->index].freed = true;
  source->request_teardown();
}

gboolean Run::wait_for_mainloop(Source *source) {
  return larkspin::SyncCall<P>::wait_for_thread(source, 1000000000);
}

bool Run::start() { return loop().start() == BackgroundLoop::StartResult::kStarted; }

bool Run::stop() { return loop().stop() == BackgroundLoop::StopResult::kStopped; }

// If another thread holds the context at first, this iterates without it and tries again after
// each iteration. It releases only what it acquired.
void Run::own_loop(ModelContext *context, const std::function<bool()> &done) {
  bool owner = P::acquire(context);
  while (!done()) {
    P::iterate(context, true);
    if (!owner)
      owner = P::acquire(context);
  }
  if (owner)
    P::release(context);
}

void Run::iterate_until(ModelContext *context, const std::function<bool()> &done) {
  while (!done())
    P::iterate(context, true);
}

/* Spawned first: once the scenario's actors have ended (loop threads may
 * still wait for a stop), its checks, then the cleanup. */
void Run::cleanup() {
  scheduler_.spawn("cleanup", [this] {
    // Waits for the scenario's actors only; waiting for loop threads here could hang, as they may
    // need the stops below.
    sched().block("the scenario's actors to end", [this] {
      for (int actor : actors_)
        if (!sched().finished(actor))
          return false;
      return true;
    });
    for (auto &check : checks_)
      check();
    // Gives back one count per turn, until stop() reports that it stopped nothing.
    while (stop()) {
    }
    /* With every count back, every loop thread ends on its own. */
    const int self = sched().current_actor();
    sched().block("the loop threads to end", [self] {
      // Actor numbers are consecutive, so the first one that does not exist ends the search. The
      // cleanup skips itself, or it would wait for its own end.
      for (int actor = 0;; actor++) {
        if (actor == self)
          continue;
        if (!sched().exists(actor))
          return true;
        if (!sched().finished(actor))
          return false;
      }
    });
    for (size_t i = 0; i < sources_.size(); i++)
      if (!sources_[i].freed)
        free_source(sources_[i].source);
    std::vector<ModelContext *> contexts{default_context()};
    for (auto &context : world_.contexts)
      contexts.push_back(context.get());
    for (ModelContext *context : contexts) {
      auto left = [this, context] {
        for (const SourceInfo &info : sources_)
          if (info.context == context && !info.finalized)
            return true;
        return false;
      };
      // Covers sources the scenario freed itself as well. The iteration does not block, so one
      // that finds nothing to do while a source is left is a failure, not a hang.
      while (left())
        if (!P::iterate(context, false))
          sched().fail("a freed source is not torn down by an iteration of its context");
    }
  });
}

void Run::check_commands() {
  for (auto &command : commands_) {
    const std::string what = "command " + command->name + " on " + command->source_name;
    if (command->ran > 1)
      sched().fail(what + " ran " + std::to_string(command->ran) + " times");
    if (command->ran_without_context)
      sched().fail(what + " ran on a thread that did not hold its context");
    // Empty for asynchronous commands, which have no answer to compare.
    if (!command->result.has_value())
      continue;
    if (*command->result && command->ran != 1)
      sched().fail(what + ": the call returned TRUE, and its command did not run");
    if (!*command->result && command->ran != 0)
      sched().fail(what + ": the call returned FALSE, and its command ran");
    if (!*command->result && !command->may_be_refused)
      sched().fail(what + ": the call returned FALSE");
  }
}

// No process is forked here: the run carries on as one side. Both sides pass through
// fork_prepare(), then exactly one of fork_parent() and fork_child() follows. The others are
// frozen before fork_child(), so it runs with this actor alone.
void Run::fork_here(const std::function<void()> &child) {
  runtime_->fork_prepare();
  sched().step("fork");
  if (!child_side_) {
    runtime_->fork_parent();
    return;
  }
  forked_child_ = true;
  scheduler_.freeze_others();
  runtime_->fork_child();
  child();
}

void Run::run_and_check() {
  cleanup();
  scheduler_.run();
  // The cleanup actor was frozen with the others, so the scenario's checks are called from here.
  // Frozen actors may still hold counts and memory, so the checks for leftovers are skipped.
  if (forked_child_) {
    for (auto &check : checks_)
      check();
    return;
  }
  check_commands();
  if (loop().leases() != 0)
    sched().fail("leases are out once every loop has ended");
  if (loop().object() != nullptr)
    sched().fail("a loop object is published once every count has been given back");
  // The loop's state is read above, while the runtime exists. Blocks are counted after it is gone,
  // so that none of its own are taken for leaks.
  runtime_.reset();
  if (scheduler_.live_blocks() != 0)
    sched().fail(std::to_string(scheduler_.live_blocks()) +
                 " blocks of memory are left once everything was torn down");
}

}  // namespace protocol
