/* Starting and stopping the background main loop against a thread running
 * a GMainLoop on the default context, started with a handshake. */
#include <benchmark/benchmark.h>
#include <larkspin/mainloop.h>

#include <condition_variable>
#include <mutex>

namespace {

void BM_MainLoop_StartStop(benchmark::State &state) {
  for (auto _ : state) {
    if (!mainloop_start()) {
      state.SkipWithError("mainloop_start failed");
      return;
    }
    mainloop_stop();
  }
}

/* What a GLib programmer writes by hand: the thread reports from inside the
 * running loop, through a condition variable, that it runs. */
struct PeerLoop {
  GMainLoop *loop;
  std::mutex mutex;
  std::condition_variable cond;
  bool running = false;

  static gboolean report_running(gpointer self) {
    auto *peer = static_cast<PeerLoop *>(self);
    std::lock_guard<std::mutex> lock(peer->mutex);
    peer->running = true;
    peer->cond.notify_one();
    return G_SOURCE_REMOVE;
  }
  static gpointer run(gpointer self) {
    auto *peer = static_cast<PeerLoop *>(self);
    GSource *idle = g_idle_source_new();
    g_source_set_priority(idle, G_PRIORITY_HIGH);
    g_source_set_callback(idle, report_running, peer, nullptr);
    g_source_attach(idle, nullptr);
    g_source_unref(idle);
    g_main_loop_run(peer->loop);
    return nullptr;
  }
};

void BM_MainLoop_ThreadCondHandshake(benchmark::State &state) {
  for (auto _ : state) {
    PeerLoop peer;
    peer.loop = g_main_loop_new(nullptr, FALSE);
    GThread *thread = g_thread_new("peer-loop", PeerLoop::run, &peer);
    {
      std::unique_lock<std::mutex> lock(peer.mutex);
      peer.cond.wait(lock, [&] { return peer.running; });
    }
    g_main_loop_quit(peer.loop);
    g_thread_join(thread);
    g_main_loop_unref(peer.loop);
  }
}

BENCHMARK(BM_MainLoop_StartStop)->UseRealTime();
BENCHMARK(BM_MainLoop_ThreadCondHandshake)->UseRealTime();

}  // namespace
