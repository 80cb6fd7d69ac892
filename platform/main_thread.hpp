#pragma once

// GTK and WebKit may be used only from the thread that owns the default main
// context (the shell takes it when it is made); a call from any other thread
// corrupts their state without a word and crashes later, far from the
// cause. A debug run (no NDEBUG, or KORV_MAIN_THREAD_CHECKS) stops at the
// first such call with the place that made it.

#include <glib.h>

#if !defined(NDEBUG) || defined(KORV_MAIN_THREAD_CHECKS)
#define KORV_ASSERT_MAIN_THREAD()                                                               \
  do {                                                                                          \
    if (!g_main_context_is_owner(g_main_context_default())) {                                   \
      g_error("%s:%d: %s runs off the main thread", __FILE__, __LINE__, static_cast<const char*>(__func__)); \
    }                                                                                           \
  } while (false)
#else
#define KORV_ASSERT_MAIN_THREAD() static_cast<void>(0)
#endif
