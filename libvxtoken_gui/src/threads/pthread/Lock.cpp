/*
 * Wraps a pthread mutex made with default attributes. Every init, destroy, lock and unlock error
 * is logged through VXGUI_CHECK and then ignored, so the caller carries on.
 */
#include "threads/pthread/Lock.h"

#include "threads/GuiLog.h"

Lock::Lock() { VXGUI_CHECK("pthread_mutex_init(&mutex, NULL)", pthread_mutex_init(&mutex, nullptr)); }

Lock::~Lock() { VXGUI_CHECK("pthread_mutex_destroy(&mutex)", pthread_mutex_destroy(&mutex)); }

void Lock::lock() { VXGUI_CHECK("pthread_mutex_lock(&mutex)", pthread_mutex_lock(&mutex)); }

void Lock::unlock() { VXGUI_CHECK("pthread_mutex_unlock(&mutex)", pthread_mutex_unlock(&mutex)); }
