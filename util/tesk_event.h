// An auto-reset event: SetEvnt signals it, one WaitforEvent consumes the
// signal. Created not signalled.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Tesk_Event_t Tesk_Event_t;

// WaitforEvent results.
enum { kTeskEventSignalled = 0, kTeskEventTimedOut = 1, kTeskEventError = 2 };

// Null on failure.
Tesk_Event_t* CreateEvnt(void);
void SetEvnt(Tesk_Event_t* event);
// milliseconds -1 waits without limit; any other negative value times out at
// once. Timed waits run on the monotonic clock, so a change of the wall clock
// neither shortens nor stretches them.
int WaitforEvent(Tesk_Event_t* event, int64_t milliseconds);
// 0, or -1 for a null event. Nobody may still wait on it.
int DestroyEvent(Tesk_Event_t* event);

#ifdef __cplusplus
}

namespace internal {
// Wakes the waiters without signalling, as a spurious wake-up would.
void WakeEventWithoutSignal(Tesk_Event_t* event);
}  // namespace internal
#endif
