// Calls that must run on the UI process's main thread, the one that runs the
// GTK main loop: every GTK and WebKit call, and every web-view callback.
//
// - Post: from any thread, never waits. Posted calls run on the main thread
//   in the order they were posted (from all threads together).
// - Call: from any thread, waits until the call has run. On the main thread
//   it runs at once, inline (so it may overtake calls posted earlier).
//   Once the main loop has ended it returns false without running, since the
//   main thread then joins the workflow thread and would never run it.
// - Await: as Call, for work that finishes later on the main thread (an
//   evaluation in a web view): the caller waits until the work says it is
//   done. On the main thread the default main context is iterated meanwhile.
//
// A thread must not wait here while it holds the workflow state lock (or any
// lock the main thread may take): the main thread may be waiting for that
// lock in a page-message or load callback. The callers keep this rule.
//
// Calls run from an idle source of GLib's default main context, so they also
// run inside nested loops (dialogs) and when tests iterate the context.
#pragma once

#include <functional>

namespace ui {

class MainThread {
 public:
  // Makes the calling thread the main thread and opens the queue (again).
  // Called on the GTK thread before any other thread posts or calls.
  static void Bind();
  // True on the bound main thread.
  static bool IsCurrent();

  // False when the main loop has ended (the call is dropped).
  static bool Post(std::function<void()> call);
  // True when the call ran.
  static bool Call(std::function<void()> call);
  // `start` runs on the main thread and must make `done` run there, once,
  // when the work has finished. True when it did; false when the main loop
  // ended first.
  static bool Await(std::function<void(std::function<void()> done)> start);

  // The main loop has ended: waiting callers return false (Await's too),
  // queued calls are dropped, and later ones are refused until the next Bind.
  static void LoopEnded();
};

}  // namespace ui
