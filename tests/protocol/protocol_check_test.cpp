/* The protocol check: the library's concurrency core, as it is compiled
 * into the library, run over the model platform under the deterministic
 * scheduler, through every schedule of each scenario with at most one
 * preemption and many random ones. Each scenario names the actors a fault
 * needed: dispatchers that call, wait or iterate nested loops, a program
 * loop that never lets go, a holder that never iterates, fork(), the wait
 * for a source's thread, starts and stops from the loop thread, a thread
 * creation that fails. Every run ends with the checks of harness.h. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/protocol/explore.h"

namespace protocol {
namespace {

void wake(ModelContext *context) { P::wakeup(context); }

/* A command that iterates `context` (a nested loop in its dispatcher)
 * until `done`. */
std::function<void()> nested_loop(Run &run, ModelContext *context, Flag &done) {
  return [&run, context, &done] { run.iterate_until(context, [&done] { return done.is_set(); }); };
}

/* A command that ends such a loop, wherever it runs. */
std::function<void()> ends(Flag &done, ModelContext *context) {
  return [&done, context] {
    done.set();
    wake(context);
  };
}

/* `count` loops of the program's own, each on its context with a source;
 * a caller sends to the first, whose command calls the second, and so on,
 * and the last calls the first back. A bystander sends to the first loop's
 * context too, at any step: its command is in no cycle, so it never runs
 * inside a wait. With `free`, the command that closes the cycle frees the first
 * loop's source, with the calls of the cycle inside it. */
void loops_calling_in_a_ring(Run &run, int count, bool free) {
  std::vector<ModelContext *> contexts;
  std::vector<Source *> sources;
  for (int i = 0; i < count; i++) {
    contexts.push_back(run.new_context("L" + std::to_string(i)));
    sources.push_back(run.new_source("S" + std::to_string(i), contexts.back()));
  }
  Flag &done = run.flag();
  /* Step i runs on loop i % count; the last closes the cycle. */
  std::vector<Command *> steps(count + 1);
  steps[count] = run.command("back", sources[0], [&run, free, first = sources[0]] {
    if (free)
      run.free_source(first);
  });
  for (int i = count - 1; i >= 0; i--) {
    Command *next = steps[i + 1];
    steps[i] = run.command("step " + std::to_string(i), sources[i % count],
                           [&run, next] { run.execute(next); });
  }
  for (int i = 0; i < count; i++)
    run.actor("loop " + std::to_string(i), [&run, context = contexts[i], &done] {
      run.own_loop(context, [&done] { return done.is_set(); });
    });
  /* On a source of its own on the first loop's context, which no free
   * touches. */
  Command *aside = run.command("aside", run.new_source("aside", contexts[0]));
  Flag &calls_done = run.flag();
  Flag &aside_done = run.flag();
  auto finish = [&run, contexts, &done, &calls_done, &aside_done](Flag &mine) {
    mine.set();
    if (calls_done.is_set() && aside_done.is_set()) {
      done.set();
      for (ModelContext *context : contexts)
        wake(context);
    }
  };
  run.actor("caller", [&run, first = steps[0], finish, &calls_done] {
    run.execute(first);
    finish(calls_done);
  });
  run.actor("bystander", [&run, aside, finish, &aside_done] {
    run.execute(aside);
    finish(aside_done);
  });
}

/* The last stop comes while a dispatcher on the loop thread runs a
 * nested loop that a worker's command ends; the worker may send it before
 * or after the stop. */
void nested_loop_during_the_last_stop(Run &run, bool runners) {
  ModelContext *context = run.default_context();
  Source *a = run.new_source("A", context, runners);
  Source *b = run.new_source("B", context, runners);
  Flag &done = run.flag();
  Command *nesting = run.command("nesting", a, nested_loop(run, context, done));
  Command *ending = run.command("ending", b, ends(done, context));
  run.actor("main", [&run, nesting, ending] {
    if (!run.start())
      sched().fail("the start failed");
    run.actor("caller", [&run, nesting] { run.execute(nesting); });
    run.actor("worker", [&run, ending] { run.execute(ending); });
    run.stop();
  });
}

const Scenario kScenarios[] = {
    {"NestedLoopDuringTheLastStop", [](Run &run) { nested_loop_during_the_last_stop(run, false); }},
    {"NestedLoopDuringTheLastStopWithRunners",
     [](Run &run) { nested_loop_during_the_last_stop(run, true); }},

    /* A loop of the program's own holds the default context beside the
     * background loop, and answers a command leased to the loop thread;
     * the last stop must not wait for that loop to let go. The program
     * loop runs until the worker's call has returned: a program's thread
     * that stops iterating would leave it waiting. */
    {"ProgramLoopBesideTheLastStop",
     [](Run &run) {
       ModelContext *context = run.default_context();
       Source *source = run.new_source("S", context);
       Flag &stopped = run.flag();
       Flag &worked = run.flag();
       Command *work = run.command("work", source);
       run.actor("main", [&run, context, work, &stopped, &worked] {
         if (!run.start())
           sched().fail("the start failed");
         run.actor("program loop", [&run, context, &stopped, &worked] {
           run.own_loop(context, [&] { return stopped.is_set() && worked.is_set(); });
         });
         run.actor("worker", [&run, context, work, &worked] {
           run.execute(work);
           worked.set();
           wake(context);
         });
         run.stop();
         stopped.set();
         wake(context);
       });
     }},

    /* A holder of the default context starts and stops the loop (whose
     * thread may still be closing when the stop returns); a fork at any
     * step leaves a child whose start works. */
    {"ForkAfterAHoldersLastStop",
     [](Run &run) {
       ModelContext *context = run.default_context();
       run.actor("holder", [&run, context] {
         if (!P::acquire(context))
           sched().fail("the holder could not take the context");
         if (!run.start() || !run.stop())
           sched().fail("the holder's start or stop failed");
         P::release(context);
       });
       run.actor("forker", [&run] {
         run.fork_here([&run] {
           if (!run.start())
             sched().fail("the child's start failed");
           if (run.loop().object() == nullptr)
             sched().fail("the child's loop has no object while it runs");
           if (!run.stop())
             sched().fail("the child's stop failed");
           if (run.loop().object() != nullptr)
             sched().fail("the child's loop object is left after its last stop");
         });
       });
     },
     true},

    /* A thread takes a context nobody iterates and lets go of it without
     * iterating; a command sent meanwhile runs once it can, directly,
     * after the critical. */
    {"ContextHeldButNeverIterated",
     [](Run &run) {
       ModelContext *context = run.new_context("C");
       Source *source = run.new_source("S", context);
       Command *work = run.command("work", source);
       run.actor("holder", [context] {
         if (P::acquire(context)) {
           sched().step("hold the context");
           P::release(context);
         }
       });
       run.actor("caller", [&run, work] { run.execute(work); });
       run.expect([&run] {
         if (run.world().criticals != 1)
           sched().fail("a direct run logged " + std::to_string(run.world().criticals) +
                        " criticals, not 1");
       });
     }},

    /* No loop: a caller runs a command directly, whose dispatcher iterates
     * the context until another caller's command ends it. */
    {"DirectRunThatIteratesItsContext",
     [](Run &run) {
       ModelContext *context = run.new_context("C");
       Source *a = run.new_source("A", context);
       Source *b = run.new_source("B", context);
       Flag &done = run.flag();
       Command *nesting = run.command("nesting", a, nested_loop(run, context, done));
       Command *ending = run.command("ending", b, ends(done, context));
       run.actor("caller 1", [&run, nesting] { run.execute(nesting); });
       run.actor("caller 2", [&run, ending] { run.execute(ending); });
     }},

    /* A caller waits for the source's thread while another frees the
     * source and the context's first iterations learn the thread and tear
     * the source down. */
    {"WaitForMainloopWhileTheSourceGoes",
     [](Run &run) {
       ModelContext *context = run.new_context("C");
       Source *source = run.new_source("S", context);
       /* The free comes while the waiter sleeps in its wait, or after. */
       int waiter = run.actor("waiter", [&run, source] { run.wait_for_mainloop(source); });
       run.actor("freer", [&run, source, waiter] {
         sched().block("the waiter in its wait", [waiter] {
           return sched().blocked(waiter) || sched().finished(waiter);
         });
         run.free_source(source);
       });
       run.actor("loop", [context] {
         for (int i = 0; i < 3; i++)
           P::iterate(context, false);
       });
     }},

    /* The second thread creation fails, in a start that races the last
     * stop: nothing may stay published that does not run. */
    {"FailedStartRacingTheLastStop",
     [](Run &run) {
       run.fail_thread_creation(2);
       auto started = std::make_shared<bool>(false);
       run.actor("main", [&run, started] {
         if (!run.start())
           sched().fail("the first start failed");
         run.actor("starter", [&run, started] { *started = run.start(); });
         run.stop();
       });
       run.expect([&run, started] {
         BackgroundLoop::Loop *object = run.loop().object();
         if (!*started && object != nullptr)
           sched().fail("a failed start left a loop object published");
         if (*started && (object == nullptr || !object->running))
           sched().fail("a start that succeeded left no running loop published");
       });
     }},

    /* A caller that holds a context nobody is known to iterate runs its
     * command there, after the critical; so does a call nested in a
     * direct run. */
    {"CallsHoldingAContextNobodyIterates",
     [](Run &run) {
       ModelContext *context = run.new_context("C");
       Source *source = run.new_source("S", context);
       Command *inner = run.command("inner", source);
       Command *outer = run.command("outer", source, [&run, inner] { run.execute(inner); });
       Command *held = run.command("held", source);
       run.actor("holder", [&run, context, held] {
         if (P::acquire(context)) {
           run.execute(held);
           P::release(context);
         } else {
           run.execute(held);
         }
       });
       run.actor("caller", [&run, outer] { run.execute(outer); });
       run.expect([&run] {
         if (run.world().criticals != 3)
           sched().fail("three commands run with no thread known logged " +
                        std::to_string(run.world().criticals) + " criticals, not 3");
       });
     }},

    /* Calls on the default context while the loop starts, runs and stops,
     * and one of its dispatchers quits the loop through its object. */
    {"CallsAcrossAStartAQuitAndAStop",
     [](Run &run) {
       ModelContext *context = run.default_context();
       Source *source = run.new_source("S", context);
       Command *quit = run.command("quit", source, [&run] {
         if (BackgroundLoop::Loop *loop = run.loop().object())
           P::loop_quit(loop);
       });
       Command *plain = run.command("plain", source);
       run.actor("main", [&run, quit, plain] {
         if (!run.start())
           sched().fail("the start failed");
         run.actor("quitter", [&run, quit] { run.execute(quit); });
         run.actor("caller", [&run, plain] { run.execute(plain); });
         run.stop();
       });
     }},

    /* A free while calls are queued for the loop thread and the last stop
     * comes: the waiting callers get FALSE or their answer. */
    {"FreeWhileCallsWaitForTheLoop",
     [](Run &run) {
       ModelContext *context = run.default_context();
       Source *source = run.new_source("S", context);
       Command *first = run.command("first", source);
       Command *second = run.command("second", source);
       first->may_be_refused = second->may_be_refused = true;
       run.actor("main", [&run, source, first, second] {
         if (!run.start())
           sched().fail("the start failed");
         run.actor("caller 1", [&run, first] { run.execute(first); });
         run.actor("caller 2", [&run, second] { run.execute(second); });
         run.actor("freer", [&run, source, first, second] {
           run.wait_until_inside(source, {first, second});
           run.free_source(source);
         });
         run.stop();
       });
     }},

    /* A dispatcher on the loop thread starts the loop again while the last
     * stop closes it, and an asynchronous command is queued meanwhile. */
    {"StartFromTheLoopThreadDuringTheLastStop",
     [](Run &run) {
       ModelContext *context = run.default_context();
       Source *source = run.new_source("S", context);
       Command *restart = run.command("restart", source, [&run] {
         if (!run.start())
           sched().fail("a start from the loop thread failed");
       });
       Command *later = run.command("later", source);
       run.actor("main", [&run, restart, later] {
         if (!run.start())
           sched().fail("the start failed");
         run.actor("caller", [&run, restart] { run.execute(restart); });
         run.actor("producer", [&run, later] { run.execute_async(later); });
         run.stop();
       });
     }},

    /* A program loop on the default context starts the background loop
     * from a dispatcher and makes its last stop there, while a worker's
     * command is leased to the loop thread, which never gets the context.
     * The program loop runs until the worker's call has returned: a
     * program's thread that stops iterating would leave it waiting. */
    {"LastStopFromAProgramLoop",
     [](Run &run) {
       ModelContext *context = run.default_context();
       Source *control = run.new_source("control", context);
       Source *work_source = run.new_source("work", context);
       Command *work = run.command("work", work_source);
       Flag &stopped = run.flag();
       Flag &worked = run.flag();
       Command *drive = run.command("drive", control, [&run, work, &stopped, &worked, context] {
         if (!run.start())
           sched().fail("the start failed");
         run.actor("worker", [&run, work, &worked, context] {
           run.execute(work);
           worked.set();
           wake(context);
         });
         sched().step("let the worker go");
         run.stop();
         stopped.set();
       });
       run.actor("program loop", [&run, context, &stopped, &worked] {
         run.own_loop(context, [&] { return stopped.is_set() && worked.is_set(); });
       });
       run.actor("driver", [&run, drive] { run.execute_async(drive); });
     }},

    /* Direct runs on a context nobody iterates, one of them freeing the
     * source under the others. */
    {"DirectRunsAndAFree",
     [](Run &run) {
       ModelContext *context = run.new_context("C");
       Source *source = run.new_source("S", context);
       Command *freeing = run.command("freeing", source, [&run, source] { run.free_source(source); });
       Command *other = run.command("other", source);
       other->may_be_refused = true;
       run.actor("caller 1", [&run, freeing] { run.execute(freeing); });
       run.actor("caller 2", [&run, other] { run.execute(other); });
     }},
    /* Loops of the program's own, each on a context of its own, call each
     * other synchronously from their dispatchers: the first calls the
     * second, which calls the first back (or, three of them, the third,
     * which calls the first). The call that closes the cycle runs on the
     * first loop's thread, inside its wait. A free of a source races the
     * calls. */
    {"TwoLoopsCallEachOther", [](Run &run) { loops_calling_in_a_ring(run, 2, false); }},
    {"TwoLoopsCallEachOtherWhileOneSourceIsFreed",
     [](Run &run) { loops_calling_in_a_ring(run, 2, true); }},
    {"ARingOfThreeLoops", [](Run &run) { loops_calling_in_a_ring(run, 3, false); }},

    /* The background loop's dispatcher calls a loop of the program's own,
     * whose dispatcher calls the background loop back; meanwhile the last
     * stop comes from another thread, and a quit through the object. */
    {"BackgroundLoopAndProgramLoopCallEachOtherAcrossAStop",
     [](Run &run) {
       ModelContext *program_context = run.new_context("P");
       Source *background = run.new_source("D", run.default_context());
       Source *program = run.new_source("P", program_context);
       Flag &done = run.flag();
       Command *back = run.command("back", background);
       Command *across = run.command("across", program, [&run, back] { run.execute(back); });
       Command *first = run.command("first", background, [&run, across] { run.execute(across); });
       back->may_be_refused = across->may_be_refused = true;
       run.actor("program loop", [&run, program_context, &done] {
         run.own_loop(program_context, [&done] { return done.is_set(); });
       });
       run.actor("main", [&run, first, program_context, &done] {
         if (!run.start())
           sched().fail("the start failed");
         run.actor("stopper", [&run] { run.stop(); });
         run.execute(first);
         done.set();
         wake(program_context);
       });
     }},

    /* A loop of the program's own makes the last stop while the background
     * loop's dispatcher calls that loop: a cycle through the stop, which
     * no wait can serve. Whichever closes it is refused. */
    /* Callers beside a loop thread that stays awake between their
     * commands, and skip its wake-up while it does: every command is
     * answered, however the thread's last look for work and a caller's
     * look at whether it is awake fall, and once the commands stop the
     * thread goes to sleep in its poll. */
    {"LoopThatStaysAwakeBetweenCommands",
     [](Run &run) {
       run.world().cpus_of_their_own = true;
       ModelContext *context = run.new_context("L");
       Source *source = run.new_source("S", context);
       Flag &done = run.flag();
       int loop = run.actor("loop", [&run, context, &done] {
         run.own_loop(context, [&done] { return done.is_set(); });
       });
       std::vector<Command *> stream;
       for (int i = 0; i < 3; i++)
         stream.push_back(run.command("stream " + std::to_string(i), source));
       Command *other = run.command("other", source);
       Flag &streamed = run.flag();
       Flag &other_sent = run.flag();
       run.actor("streamer", [&run, stream, &streamed] {
         for (Command *command : stream)
           run.execute(command);
         streamed.set();
       });
       run.actor("other", [&run, other, &other_sent] {
         run.execute(other);
         other_sent.set();
       });
       run.actor("ender", [&run, loop, context, &done, &streamed, &other_sent] {
         streamed.wait();
         other_sent.wait();
         sched().block("the loop thread asleep in its poll",
                       [&run, loop] { return run.scheduler().blocked(loop); });
         done.set();
         wake(context);
       });
     },
     false, 20},
    {"ACycleThroughTheLastStopIsRefused",
     [](Run &run) {
       ModelContext *program_context = run.new_context("P");
       Source *background = run.new_source("D", run.default_context());
       Source *program = run.new_source("P", program_context);
       Flag &done = run.flag();
       Command *nothing = run.command("nothing", program);
       /* Refused or not, a count left is given back by the run's cleanup. */
       Command *stop = run.command("stop", program, [&run] { run.stop(); });
       Command *call = run.command("call", background, [&run, nothing] { run.execute(nothing); });
       nothing->may_be_refused = true;
       Flag &stopped = run.flag();
       run.actor("program loop", [&run, program_context, &done, &stopped] {
         run.own_loop(program_context, [&] { return done.is_set() && stopped.is_set(); });
       });
       run.actor("main", [&run, call, stop, program_context, &done, &stopped] {
         if (!run.start())
           sched().fail("the start failed");
         run.actor("stopper", [&run, stop, program_context, &stopped] {
           run.execute(stop);
           stopped.set();
           wake(program_context);
         });
         run.execute(call);
         done.set();
         wake(program_context);
       });
     }},
};

class ProtocolCheck : public ::testing::TestWithParam<Scenario> {};

TEST_P(ProtocolCheck, Holds) {
  Outcome outcome = explore(GetParam(), default_budget());
  EXPECT_TRUE(outcome.held) << outcome.report;
  if (outcome.held)
    std::printf("%s", outcome.report.c_str());
}

INSTANTIATE_TEST_SUITE_P(Scenarios, ProtocolCheck, ::testing::ValuesIn(kScenarios),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace protocol
