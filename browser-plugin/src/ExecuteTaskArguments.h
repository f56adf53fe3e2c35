// The request of one `execute` call: the page's parameter object (kept alive
// until the task ends) and the page's location, as the browser reported it
// when the call was made. The task reads the request keys from the object
// itself, on its own thread.
#ifndef VXAUTH_EXECUTETASKARGUMENTS_H
#define VXAUTH_EXECUTETASKARGUMENTS_H

#include "FB/JSObject.h"
#include "FB/URI.h"
#include "vxtoken_gui.h"

struct ExecuteTaskArguments {
    ExecuteTaskArguments(FB::JSObjectPtr params, FB::URI location)
        : params(std::move(params)), location(std::move(location))
    {}
    FB::JSObjectPtr params;
    FB::URI location;
};

// The background function of `execute`; owns and frees its ExecuteTaskArguments.
void executeTask(vxtoken_gui_instance *instance, void *task, void *userData);

#endif
