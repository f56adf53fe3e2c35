/*
 * Adapts the vxtoken_gui C library to DialogsPort: each method passes its arguments straight to
 * the matching vxtoken_gui function and returns that call's result unchanged.
 */
#include "DialogsLibrary.h"

#include <vxtoken_gui.h>

vxtoken_gui_instance *DialogsLibrary::createInstance() { return vxtoken_gui_create_instance(); }

int DialogsLibrary::releaseInstance(vxtoken_gui_instance *instance) { return vxtoken_gui_release_instance(instance); }

int DialogsLibrary::setData(vxtoken_gui_instance *instance, int id, const void *value, std::size_t size)
{
    return vxtoken_gui_set_data(instance, id, value, size);
}

int DialogsLibrary::authenticate(vxtoken_gui_instance *instance, const char *ticket, const char *keyType,
                                 vxtoken_gui_result_fn callback, void *userData)
{
    return vxtoken_gui_authenticate(instance, ticket, keyType, callback, userData);
}

int DialogsLibrary::doOperation(vxtoken_gui_instance *instance, const char *operation, vxtoken_gui_result_fn callback,
                                void *userData)
{
    return vxtoken_gui_do_operation(instance, operation, callback, userData);
}

int DialogsLibrary::onKeyRemoved(vxtoken_gui_instance *instance, vxtoken_gui_result_fn callback, void *userData)
{
    return vxtoken_gui_on_key_removed(instance, callback, userData);
}

// Queues executeTask with param as its user data. executeTask moves param into a unique_ptr and
// frees it, so the caller must not touch param once the task has run.
int DialogsLibrary::performExecute(vxtoken_gui_instance *instance, ExecuteOperationParam *param)
{
    return vxtoken_gui_perform_background(instance, executeTask, param);
}
