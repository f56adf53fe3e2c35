// The process functions the host hands to its action record, on Qt.
#pragma once

#include "host/Action.h"

// Ends the event loop; callable from any thread, also before it runs.
void quit();
// Starts function(argument) on a new detached thread; always 1.
int create_thread(ThreadBodyFn function, void *argument);
// A modal critical alert with the text and one "Ok" button.
void show_error(const char *text);
