/* The dialogs library: token-library operations run as background tasks, the
 * token library's questions answered with dialogs, and every dialog and
 * result delivered on the application's main thread (or through a dispatcher
 * the host registers). */
#ifndef VXTOKEN_GUI_H
#define VXTOKEN_GUI_H

#include <stddef.h>

#include "vxtoken.h"

#if defined(VXTOKEN_GUI_BUILDING)
#define VXTOKEN_GUI_EXPORT __attribute__((visibility("default")))
#else
#define VXTOKEN_GUI_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque to hosts; made by a create function, freed by a release function. */
typedef struct vxtoken_gui_instance vxtoken_gui_instance;

typedef enum VXTokenGuiData {
    VXTOKEN_GUI_VERSION = 0,
    VXTOKEN_GUI_PARENT_WINDOW = 1,
    VXTOKEN_GUI_CONTEXT = 2,
    VXTOKEN_GUI_ASYNC_CALL = 3,
    VXTOKEN_GUI_ASYNC_CALL_DATA = 4,
    VXTOKEN_GUI_MODAL = 5,
    VXTOKEN_GUI_SHOW_ERRORS = 6,
    VXTOKEN_GUI_APP_NAME = 7,
    VXTOKEN_GUI_PASS_ENFORCEMENT = 8,
    VXTOKEN_GUI_PASS_ENFORCEMENT_DEFAULT = 9,
    /* Who asks (a web page's or browser extension's origin, as the host
     * itself learned it, never as the request claims it): set copies the
     * text (NULL or "" clears it), get writes a pointer to the copy (valid
     * until the next set or the release). The confirmation dialog shows it
     * below the service name that the ticket claims. It applies to every
     * task of the instance and may also be set from a background function. */
    VXTOKEN_GUI_REQUESTER_ORIGIN = 10
} VXTokenGuiData;

/* A task's outcome, called once on the main thread (or through the host's
 * dispatcher). text belongs to the library and is valid during the call. */
typedef void (*vxtoken_gui_result_fn)(int status, const char *text, void *userData);
/* Runs on the task's own thread; task is the token operations' userData. */
typedef void (*vxtoken_gui_background_fn)(vxtoken_gui_instance *instance, void *task, void *userData);
/* Must arrange that fn(arg) runs once on the host's user-interface thread;
 * may return before it has run. */
typedef void (*vxtoken_gui_async_call_fn)(void *data, void (*fn)(void *), void *arg);

VXTOKEN_GUI_EXPORT vxtoken_gui_instance *vxtoken_gui_create_instance(void);
VXTOKEN_GUI_EXPORT vxtoken_gui_instance *vxtoken_gui_create_instance_from_context(const VXTokenContext *context);
VXTOKEN_GUI_EXPORT int vxtoken_gui_resync_instance(vxtoken_gui_instance *instance);
/* The instance's copy of the last authentication, operation or user-commands
 * result, with buffers of its own: valid until the next such result of the
 * instance or its release. */
VXTOKEN_GUI_EXPORT VXTokenResult *vxtoken_gui_return_vxtoken_authentication_result(vxtoken_gui_instance *instance);
VXTOKEN_GUI_EXPORT int vxtoken_gui_set_data(vxtoken_gui_instance *instance, int id, const void *value, size_t size);
VXTOKEN_GUI_EXPORT int vxtoken_gui_get_data(vxtoken_gui_instance *instance, int id, void *out, size_t size);
VXTOKEN_GUI_EXPORT void vxtoken_gui_abort_all_calls(vxtoken_gui_instance *instance);
VXTOKEN_GUI_EXPORT int vxtoken_gui_release_instance(vxtoken_gui_instance *instance);
VXTOKEN_GUI_EXPORT int vxtoken_gui_release_instance_no_cancel(vxtoken_gui_instance *instance);

/* Task starts: 0 when the task's thread was started, -1 for a NULL instance,
 * otherwise the thread-creation error (no callback follows then). */
VXTOKEN_GUI_EXPORT int vxtoken_gui_authenticate(vxtoken_gui_instance *instance, const char *ticket, const char *keyType,
                                                vxtoken_gui_result_fn callback, void *userData);
VXTOKEN_GUI_EXPORT int vxtoken_gui_do_operation_with_param(vxtoken_gui_instance *instance, const char *operation,
                                                           const void *param, size_t paramLength,
                                                           vxtoken_gui_result_fn callback, void *userData);
VXTOKEN_GUI_EXPORT int vxtoken_gui_do_operation(vxtoken_gui_instance *instance, const char *operation,
                                                vxtoken_gui_result_fn callback, void *userData);
VXTOKEN_GUI_EXPORT int vxtoken_gui_on_key_removed(vxtoken_gui_instance *instance, vxtoken_gui_result_fn callback,
                                                  void *userData);
VXTOKEN_GUI_EXPORT int vxtoken_gui_perform_background(vxtoken_gui_instance *instance, vxtoken_gui_background_fn fn,
                                                      void *userData);
VXTOKEN_GUI_EXPORT int vxtoken_gui_user_commands(vxtoken_gui_instance *instance, vxtoken_gui_result_fn callback,
                                                 void *userData);
VXTOKEN_GUI_EXPORT int vxtoken_gui_get_user_data(vxtoken_gui_instance *instance, const char *key, size_t keyLength,
                                                 void **data, size_t *dataLength, vxtoken_gui_result_fn callback,
                                                 void *userData);
VXTOKEN_GUI_EXPORT int vxtoken_gui_set_user_data(vxtoken_gui_instance *instance, const char *key, size_t keyLength,
                                                 const char *data, size_t dataLength, vxtoken_gui_result_fn callback,
                                                 void *userData);

#ifdef __cplusplus
}
#endif

#endif
