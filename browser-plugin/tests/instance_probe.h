// The dialogs instances that the plug-in made, seen from the test browser.
//
// The plug-in keeps its dialogs instance to itself; to see what it handed
// that instance, this test program defines (and exports) the two functions
// with which the plug-in creates and releases instances. A library the
// browser loads with dlopen finds a function of the program before the one
// of its own dependency, so the plug-in calls these; they note the instance
// and pass the call on to the dialogs library the plug-in loaded. The
// instance's settings are then read through the library's own
// vxtoken_gui_get_data.
#ifndef VXAUTH_TESTS_INSTANCE_PROBE_H
#define VXAUTH_TESTS_INSTANCE_PROBE_H

#include <optional>
#include <vector>

#include "vxtoken.h"

struct vxtoken_gui_instance;

namespace instanceprobe {

// Instances made through the program's functions and not released yet.
std::vector<vxtoken_gui_instance *> liveInstances();
// The parent window the only live instance holds (get of data id 1);
// nothing when there is not exactly one live instance.
std::optional<void *> parentWindowOfTheOnlyInstance();
// The token context of an instance (get of data id 2).
std::optional<VXTokenContext> contextOf(vxtoken_gui_instance *instance);
// Whether the plug-in's calls reached this program's functions at all.
bool interposed();
// Stops the tasks of every live instance through the library's own
// vxtoken_gui_abort_all_calls, which returns once each task has returned
// (a task still waiting for a dialog's answer gets "declined"); false when
// the library's function cannot be reached.
bool endAllTasks();

}  // namespace instanceprobe

#endif
