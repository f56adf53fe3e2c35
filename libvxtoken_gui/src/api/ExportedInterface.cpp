// The dialogs library's exported C interface. No exception leaves it.
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <new>

#include "api/TokenLog.h"
#include "events/VXTokenCallback.h"
#include "instance/Instance.h"
#include "tasks/AuthenticationTask.h"
#include "tasks/BackgroundJsTask.h"
#include "tasks/GetUserDataTask.h"
#include "tasks/OnKeyRemovedTask.h"
#include "tasks/OperationTask.h"
#include "tasks/SetUserDataTask.h"
#include "tasks/UserCommandsTask.h"
#include "threads/GuiLog.h"
#include "vxtoken_gui.h"
#include "vxlogger.h"

using namespace VEXLOR;

namespace {

// Logged by create_instance_from_context.
constexpr char kVersion[] = "0.5.0";
// Bit 0 of GUI.flags, set and cleared through VXTOKEN_GUI_MODAL.
constexpr uint64_t kModalFlag = 1;

// Always writes 8 bytes through memcpy, which avoids any alignment demand on out; the caller's
// buffer must hold 8 bytes.
void writeWord(void *out, uint64_t value) { memcpy(out, &value, sizeof value); }

void writePointer(void *out, const void *pointer)
{
    // Pointers are widened to 64 bits, so get_data writes pointers and plain values at the same
    // width.
    writeWord(out, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer)));
}

// Builds a task and hands it to the instance's pool: 0 when its thread runs,
// -1 without an instance, otherwise the thread-creation error (the task is
// then freed and no callback follows).
template <class Task, class... Args> int startTask(vxtoken_gui_instance *instance, Args &&...args)
{
    // Returns before anything is allocated, so nothing needs freeing.
    if (instance == nullptr)
        return -1;
    try {
        // The task receives the instance plus the forwarded arguments; if an exception is thrown,
        // the shared_ptr frees the task, ENOMEM is returned for allocation failure and EAGAIN for
        // anything else.
        auto task = std::make_shared<Task>(instance, std::forward<Args>(args)...);
        return instance->pool.start(std::move(task));
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    } catch (...) {
        return EAGAIN;
    }
}

}  // namespace

extern "C" {

VXTOKEN_GUI_EXPORT vxtoken_gui_instance *vxtoken_gui_create_instance(void)
{
    // If the instance cannot be built, the context is still released below, so its reference does
    // not leak.
    VXTokenContext context = vxtoken_getContext();
    vxtoken_gui_instance *instance = vxtoken_gui_create_instance_from_context(&context);
    // The instance holds the only reference from here on.
    vxtoken_releaseContext(context);
    return instance;
}

VXTOKEN_GUI_EXPORT vxtoken_gui_instance *vxtoken_gui_create_instance_from_context(const VXTokenContext *context)
{
    if (context == nullptr || vxtoken_addRef(*context) != 0)
        return nullptr;
    guiLog(VXLOGGER_NOTICE, "vxtoken_gui_create_instance, v%s\n", kVersion);
    std::unique_ptr<vxtoken_gui_instance> instance;
    try {
        instance = std::make_unique<vxtoken_gui_instance>(*context);
    } catch (...) {
        vxtoken_releaseContext(*context);
        return nullptr;
    }
    // Routes the token library's events to the dialog callback; the log function and level are
    // process-wide, set on every create and unset on release.
    vxtoken_setContextCallback(instance->context, &VXTokenCallback);
    vxtoken_setLogFunction(&VEXLOR::vxtoken_log);
    vxtoken_setLogLevel(vxtoken::LOG_LEVEL_DEBUG);
    return instance.release();  // freed by a release function
}

VXTOKEN_GUI_EXPORT int vxtoken_gui_resync_instance(vxtoken_gui_instance *instance)
{
    (void)instance;
    // Does nothing and returns 0, even for a null instance.
    return 0;
}

VXTOKEN_GUI_EXPORT VXTokenResult *vxtoken_gui_return_vxtoken_authentication_result(vxtoken_gui_instance *instance)
{
    // Returns the address of the instance's own record, not a copy.
    return instance != nullptr ? &instance->lastResult : nullptr;
}

VXTOKEN_GUI_EXPORT int vxtoken_gui_set_data(vxtoken_gui_instance *instance, int id, const void *value, size_t size)
{
    (void)size;
    // Ids are screened before the instance is checked: version, pass enforcement and unknown ids
    // return 0 even for a null instance, and the context cannot be set (-2).
    switch (id) {
    case VXTOKEN_GUI_VERSION:
        return 0;
    case VXTOKEN_GUI_CONTEXT:
        return -2;
    case VXTOKEN_GUI_PASS_ENFORCEMENT:
    case VXTOKEN_GUI_PASS_ENFORCEMENT_DEFAULT:
        // No such policy setting on this platform: nothing is stored.
        return 0;
    case VXTOKEN_GUI_PARENT_WINDOW:
    case VXTOKEN_GUI_ASYNC_CALL:
    case VXTOKEN_GUI_ASYNC_CALL_DATA:
    case VXTOKEN_GUI_MODAL:
    case VXTOKEN_GUI_SHOW_ERRORS:
    case VXTOKEN_GUI_APP_NAME:
    case VXTOKEN_GUI_REQUESTER_ORIGIN:
        break;
    default:
        return 0;
    }
    // Only ids that store something require an instance.
    if (instance == nullptr)
        return -1;
    try {
        switch (id) {
        case VXTOKEN_GUI_PARENT_WINDOW:
            instance->GUI.parentWindow = const_cast<void *>(value);
            break;
        case VXTOKEN_GUI_ASYNC_CALL:
            // The call and its data are stored atomically, so another thread reading them sees a
            // whole value.
            instance->asyncCall.store(reinterpret_cast<vxtoken_gui_async_call_fn>(const_cast<void *>(value)));
            break;
        case VXTOKEN_GUI_ASYNC_CALL_DATA:
            instance->asyncCallData.store(const_cast<void *>(value));
            break;
        case VXTOKEN_GUI_MODAL:
            // value is only tested for null and never dereferenced: any non-null value sets the
            // modal bit.
            if (value != nullptr)
                instance->GUI.flags |= kModalFlag;
            else
                instance->GUI.flags &= ~kModalFlag;
            break;
        case VXTOKEN_GUI_SHOW_ERRORS:
            // Passed straight to the context's parameter; the instance keeps no copy.
            vxtoken_setParam(instance->context, VXTOKEN_PARAM_SHOW_ERRORS, value);
            break;
        case VXTOKEN_GUI_APP_NAME:
            instance->setApplicationName(static_cast<const char *>(value));
            break;
        case VXTOKEN_GUI_REQUESTER_ORIGIN:
            instance->setRequesterOrigin(static_cast<const char *>(value));
            break;
        default:
            break;
        }
    } catch (...) {
        // An exception from a setter becomes -1.
        return -1;
    }
    return 0;
}

VXTOKEN_GUI_EXPORT int vxtoken_gui_get_data(vxtoken_gui_instance *instance, int id, void *out, size_t size)
{
    (void)size;
    // These ids report 1 and leave out untouched; unknown ids return 0 before the instance is
    // checked.
    switch (id) {
    case VXTOKEN_GUI_PASS_ENFORCEMENT:
    case VXTOKEN_GUI_PASS_ENFORCEMENT_DEFAULT:
        // Setting not available; out is left alone.
        return 1;
    case VXTOKEN_GUI_VERSION:
    case VXTOKEN_GUI_PARENT_WINDOW:
    case VXTOKEN_GUI_CONTEXT:
    case VXTOKEN_GUI_ASYNC_CALL:
    case VXTOKEN_GUI_ASYNC_CALL_DATA:
    case VXTOKEN_GUI_MODAL:
    case VXTOKEN_GUI_SHOW_ERRORS:
    case VXTOKEN_GUI_APP_NAME:
    case VXTOKEN_GUI_REQUESTER_ORIGIN:
        break;
    default:
        return 0;
    }
    // Only the readable ids reach this check.
    if (instance == nullptr || out == nullptr)
        return -1;
    switch (id) {
    case VXTOKEN_GUI_VERSION:
        // Writes the word 1, not the text in kVersion.
        writeWord(out, 1);
        break;
    case VXTOKEN_GUI_PARENT_WINDOW:
        writePointer(out, instance->GUI.parentWindow);
        break;
    case VXTOKEN_GUI_CONTEXT:
        // The whole record; no reference is taken for the caller.
        memcpy(out, &instance->context, sizeof instance->context);
        break;
    case VXTOKEN_GUI_ASYNC_CALL:
        writePointer(out, reinterpret_cast<const void *>(instance->asyncCall.load()));
        break;
    case VXTOKEN_GUI_ASYNC_CALL_DATA:
        writePointer(out, instance->asyncCallData.load());
        break;
    case VXTOKEN_GUI_MODAL:
        // Writes 0 or 1.
        writeWord(out, instance->GUI.flags & kModalFlag);
        break;
    case VXTOKEN_GUI_SHOW_ERRORS:
        writeWord(out, static_cast<uint64_t>(vxtoken_getParam(instance->context, VXTOKEN_PARAM_SHOW_ERRORS)));
        break;
    case VXTOKEN_GUI_APP_NAME:
        // Writes a pointer to text the instance holds, not a copy.
        writePointer(out, instance->applicationNameText());
        break;
    case VXTOKEN_GUI_REQUESTER_ORIGIN:
        writePointer(out, instance->requesterOriginText());
        break;
    default:
        break;
    }
    return 0;
}

VXTOKEN_GUI_EXPORT void vxtoken_gui_abort_all_calls(vxtoken_gui_instance *instance)
{
    if (instance == nullptr)
        return;
    guiLog(VXLOGGER_NOTICE, "vxtoken_gui_abort_all_calls\n");
    // Stops the pool's tasks; the instance and its context stay alive.
    instance->pool.stopAll();
}

VXTOKEN_GUI_EXPORT int vxtoken_gui_release_instance(vxtoken_gui_instance *instance)
{
    if (instance == nullptr)
        return 0;
    // A task blocked in a conversation with the front end ends quickly.
    vxtoken_cancelContext(instance->context);
    return vxtoken_gui_release_instance_no_cancel(instance);
}

VXTOKEN_GUI_EXPORT int vxtoken_gui_release_instance_no_cancel(vxtoken_gui_instance *instance)
{
    if (instance == nullptr)
        return 0;
    // Tasks first: every dialog wait ends at once; each task thread gets up to
    // the stop time-out to finish. A thread that takes longer keeps its task
    // (and the task its own context reference) alive until it ends.
    instance->pool.stopAll();
    // Drops the instance's own context reference; a task that is still running holds its own.
    vxtoken_releaseContext(instance->context);
    // Deleting the instance deletes the tasks, cuts their link to it and ends
    // its engine (its results still waiting for the main loop are dropped).
    std::unique_ptr<vxtoken_gui_instance> owned(instance);
    // Destroying the instance here, before the log function is unset, means messages logged during
    // teardown still reach vxtoken_log.
    owned.reset();
    vxtoken_unsetLogFunction(&VEXLOR::vxtoken_log);
    guiLog(VXLOGGER_NOTICE, "vxtoken_gui_release_instance\n");
    return 0;
}

VXTOKEN_GUI_EXPORT int vxtoken_gui_authenticate(vxtoken_gui_instance *instance, const char *ticket, const char *keyType,
                                                vxtoken_gui_result_fn callback, void *userData)
{
    // Return values follow startTask.
    return startTask<AuthenticationTask>(instance, ticket, keyType, callback, userData);
}

VXTOKEN_GUI_EXPORT int vxtoken_gui_do_operation_with_param(vxtoken_gui_instance *instance, const char *operation,
                                                           const void *param, size_t paramLength,
                                                           vxtoken_gui_result_fn callback, void *userData)
{
    return startTask<OperationTask>(instance, operation, param, paramLength, callback, userData);
}

VXTOKEN_GUI_EXPORT int vxtoken_gui_do_operation(vxtoken_gui_instance *instance, const char *operation,
                                                vxtoken_gui_result_fn callback, void *userData)
{
    // The explicit casts make the deduced argument types match the with_param call, so the same
    // OperationTask constructor is used with no parameter.
    return startTask<OperationTask>(instance, operation, static_cast<const void *>(nullptr), static_cast<size_t>(0),
                                    callback, userData);
}

VXTOKEN_GUI_EXPORT int vxtoken_gui_on_key_removed(vxtoken_gui_instance *instance, vxtoken_gui_result_fn callback,
                                                  void *userData)
{
    return startTask<OnKeyRemovedTask>(instance, callback, userData);
}

VXTOKEN_GUI_EXPORT int vxtoken_gui_perform_background(vxtoken_gui_instance *instance, vxtoken_gui_background_fn fn,
                                                      void *userData)
{
    // fn runs on the task's own thread, with the task as its second argument.
    return startTask<BackgroundJsTask>(instance, fn, userData);
}

VXTOKEN_GUI_EXPORT int vxtoken_gui_user_commands(vxtoken_gui_instance *instance, vxtoken_gui_result_fn callback,
                                                 void *userData)
{
    return startTask<UserCommandsTask>(instance, callback, userData);
}

VXTOKEN_GUI_EXPORT int vxtoken_gui_get_user_data(vxtoken_gui_instance *instance, const char *key, size_t keyLength,
                                                 void **data, size_t *dataLength, vxtoken_gui_result_fn callback,
                                                 void *userData)
{
    // data and dataLength are passed to the task as given.
    return startTask<GetUserDataTask>(instance, key, keyLength, data, dataLength, callback, userData);
}

VXTOKEN_GUI_EXPORT int vxtoken_gui_set_user_data(vxtoken_gui_instance *instance, const char *key, size_t keyLength,
                                                 const char *data, size_t dataLength, vxtoken_gui_result_fn callback,
                                                 void *userData)
{
    // key and data are passed with their explicit lengths.
    return startTask<SetUserDataTask>(instance, key, keyLength, data, dataLength, callback, userData);
}

}  // extern "C"
