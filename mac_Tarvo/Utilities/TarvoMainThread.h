// Objects that belong to the main thread (the Qt models of the panes, the
// folder tree and the history window, the history collection, the panes'
// controllers) check in debug builds that each call reaches them there: a
// call from a dispatch step on another queue stops the program at once
// instead of racing with the views. Release builds check nothing.
#ifndef TARVO_MAIN_THREAD_H
#define TARVO_MAIN_THREAD_H

#include "platform/dispatch.h"

#include <QtGlobal>

// True on the main thread: the check the assertion makes.
inline bool TarvoIsMainThread() { return halvane::dispatch::isMainThread(); }

#define TARVO_ASSERT_MAIN_THREAD() Q_ASSERT_X(TarvoIsMainThread(), Q_FUNC_INFO, "called off the main thread")

#endif
