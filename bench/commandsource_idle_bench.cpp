/* What idle sources add to every iteration of a context: one busy command
 * source beside N idle command sources, against the same busy source beside
 * N plain GSources whose prepare and check return FALSE. */
#include <benchmark/benchmark.h>
#include <larkspin/commandsource.h>

#include <vector>

namespace {

void empty_dispatcher(guint32, gpointer, gpointer) {}

/* Handles a command by queuing the next one. Seeded with two, so the queue
 * never runs empty and the source is ready in every iteration without a
 * wake-up of the context. */
void requeue(guint32, gpointer, gpointer busy) {
  command_source_execute_async(*static_cast<CommandSource **>(busy), 1, nullptr);
}

gboolean never_ready_prepare(GSource *, gint *timeout) {
  *timeout = -1;
  return FALSE;
}
gboolean never_ready_check(GSource *) { return FALSE; }
gboolean never_dispatched(GSource *, GSourceFunc, gpointer) { return G_SOURCE_CONTINUE; }

GSourceFuncs never_ready_funcs = {never_ready_prepare, never_ready_check, never_dispatched,
                                  nullptr, nullptr, nullptr};

/* The context, iterated by the benchmark thread, with the busy source. */
class BusyContext {
 public:
  BusyContext() : context_(g_main_context_new()) {
    g_main_context_acquire(context_);
    busy_ = command_source_new_full(requeue, &busy_, FALSE, context_);
    command_source_execute_async(busy_, 1, nullptr);
    command_source_execute_async(busy_, 1, nullptr);
  }
  ~BusyContext() {
    command_source_free(busy_);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_release(context_);
    g_main_context_unref(context_);
  }
  BusyContext(const BusyContext &) = delete;
  BusyContext &operator=(const BusyContext &) = delete;

  GMainContext *context() const { return context_; }

  void time_iterations(benchmark::State &state) {
    for (auto _ : state)
      g_main_context_iteration(context_, FALSE);
  }

 private:
  GMainContext *context_;
  CommandSource *busy_;
};

void BM_IdleSources_CommandSource(benchmark::State &state) {
  BusyContext busy;
  std::vector<CommandSource *> idle;
  for (int64_t i = 0; i < state.range(0); i++)
    idle.push_back(command_source_new_full(empty_dispatcher, nullptr, FALSE, busy.context()));
  busy.time_iterations(state);
  for (CommandSource *source : idle)
    command_source_free(source);
}

void BM_IdleSources_PlainGSource(benchmark::State &state) {
  BusyContext busy;
  std::vector<GSource *> idle;
  for (int64_t i = 0; i < state.range(0); i++) {
    GSource *source = g_source_new(&never_ready_funcs, sizeof(GSource));
    g_source_attach(source, busy.context());
    idle.push_back(source);
  }
  busy.time_iterations(state);
  for (GSource *source : idle) {
    g_source_destroy(source);
    g_source_unref(source);
  }
}

BENCHMARK(BM_IdleSources_CommandSource)->Arg(1)->Arg(100)->Arg(10000);
BENCHMARK(BM_IdleSources_PlainGSource)->Arg(1)->Arg(100)->Arg(10000);

}  // namespace
