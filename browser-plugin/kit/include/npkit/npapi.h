/* The part of the browser plug-in interface (NPAPI) that our plug-ins and
 * our test browser use, declared from the published interface: the types,
 * the two function tables with their slot order, and the entry points a
 * browser looks up in a plug-in library. Slots we never call keep their
 * place in the tables as untyped function pointers, so the layout stays
 * what a browser hands over. Unix flavour: NP_Initialize also fills the
 * plug-in's table. */
#ifndef NPKIT_NPAPI_H
#define NPKIT_NPAPI_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The interface version these declarations follow, as major and minor numbers. */
#define NP_VERSION_MAJOR 0
#define NP_VERSION_MINOR 27

/* Status of most plug-in and browser calls; NPERR_NO_ERROR is success, and
   BrowserHost::getDOMWindow treats any other value as a failed lookup. */
typedef int16_t NPError;
/* One-byte boolean of the interface, distinct from the C bool that the scripting callbacks and
   NPVariant use. */
typedef unsigned char NPBool;
typedef char *NPMIMEType;
typedef char NPUTF8;

/* Each code carries an explicit value because the number, not the name, is what crosses between
   the browser and the plug-in library. */
enum {
    NPERR_NO_ERROR = 0,
    NPERR_GENERIC_ERROR = 1,
    NPERR_INVALID_INSTANCE_ERROR = 2,
    NPERR_INVALID_FUNCTABLE_ERROR = 3,
    NPERR_MODULE_LOAD_FAILED_ERROR = 4,
    NPERR_OUT_OF_MEMORY_ERROR = 5,
    NPERR_INVALID_PLUGIN_ERROR = 6,
    NPERR_INVALID_PLUGIN_DIR_ERROR = 7,
    NPERR_INCOMPATIBLE_VERSION_ERROR = 8,
    NPERR_INVALID_PARAM = 9,
    NPERR_INVALID_URL = 10,
    NPERR_FILE_NOT_FOUND = 11,
    NPERR_NO_DATA = 12,
    NPERR_STREAM_NOT_SEEKABLE = 13
};

/* Embedding modes of NPP_New. */
#define NP_EMBED 1
/* NP_FULL is the other value the mode argument of NPP_New may carry. */
#define NP_FULL 2

/* One plug-in instance: pdata belongs to the plug-in, ndata to the browser. */
typedef struct _NPP {
    void *pdata;
    void *ndata;
} NPP_t;
/* The instance handle: the kit's host keeps it and passes it to each browser call about this
   instance, such as getvalue and pluginthreadasynccall. */
typedef NPP_t *NPP;

typedef struct _NPSavedData {
    int32_t len;
    void *buf;
} NPSavedData;

/* Edges are unsigned 16-bit, so a clip rectangle can only express coordinates from 0 to 65535. */
typedef struct _NPRect {
    uint16_t top;
    uint16_t left;
    uint16_t bottom;
    uint16_t right;
} NPRect;

/* NPWindowTypeDrawable follows the explicit 1 and so takes the value 2. */
typedef enum { NPWindowTypeWindow = 1, NPWindowTypeDrawable } NPWindowType;

typedef struct _NPWindow {
    void *window; /* the native window (an X window id on Unix) */
    int32_t x;
    int32_t y;
    uint32_t width;
    uint32_t height;
    NPRect clipRect;
    void *ws_info;
    NPWindowType type;
} NPWindow;

/* Values the browser asks the plug-in for (NPP_GetValue, NP_GetValue). */
typedef enum {
    /* The values follow the browser's numbering; values in the gaps, such as 5 to 13, are simply
       not declared here. */
    NPPVpluginNameString = 1,
    NPPVpluginDescriptionString = 2,
    NPPVpluginWindowBool = 3,
    NPPVpluginTransparentBool = 4,
    NPPVpluginNeedsXEmbed = 14,
    NPPVpluginScriptableNPObject = 15
} NPPVariable;

/* Values the plug-in asks the browser for (NPN_GetValue). */
typedef enum {
    NPNVxDisplay = 1,
    NPNVnetscapeWindow = 3,
    NPNVjavascriptEnabledBool = 4,
    NPNVSupportsXEmbedBool = 14,
    /* The one the kit reads, in BrowserHost::getDOMWindow, to reach the page's window object. */
    NPNVWindowNPObject = 15,
    NPNVPluginElementNPObject = 16,
    NPNVSupportsWindowless = 17
} NPNVariable;

/* Scripting. */
typedef void *NPIdentifier;

/* A counted string: UTF8Length is the byte count and the characters need not end in a NUL, which
   is why BrowserHost::fromNPVariant builds its text from the length. */
typedef struct _NPString {
    const NPUTF8 *UTF8Characters;
    uint32_t UTF8Length;
} NPString;

/* Type tags of NPVariant; BrowserHost::fromNPVariant maps each one, and an unknown tag is read as
   Void. */
typedef enum {
    NPVariantType_Void = 0,
    NPVariantType_Null = 1,
    NPVariantType_Bool = 2,
    NPVariantType_Int32 = 3,
    NPVariantType_Double = 4,
    NPVariantType_String = 5,
    NPVariantType_Object = 6
} NPVariantType;

typedef struct NPObject NPObject;
typedef struct NPClass NPClass;

/* type selects the live member of value; string and object values hold browser memory or a
   reference, which releasevariantvalue gives back. */
typedef struct _NPVariant {
    NPVariantType type;
    union {
        bool boolValue;
        int32_t intValue;
        double doubleValue;
        NPString stringValue;
        NPObject *objectValue;
    } value;
} NPVariant;

/* Callback types for the slots of NPClass, in the same order as the slots. */
typedef NPObject *(*NPAllocateFunctionPtr)(NPP npp, NPClass *aClass);
typedef void (*NPDeallocateFunctionPtr)(NPObject *npobj);
typedef void (*NPInvalidateFunctionPtr)(NPObject *npobj);
typedef bool (*NPHasMethodFunctionPtr)(NPObject *npobj, NPIdentifier name);
typedef bool (*NPInvokeFunctionPtr)(NPObject *npobj, NPIdentifier name, const NPVariant *args, uint32_t argCount,
                                    NPVariant *result);
/* Calls the object itself, with no method name; the browser table's invokeDefault is what
   JSObject::InvokeAsync uses on page callbacks. */
typedef bool (*NPInvokeDefaultFunctionPtr)(NPObject *npobj, const NPVariant *args, uint32_t argCount,
                                           NPVariant *result);
typedef bool (*NPHasPropertyFunctionPtr)(NPObject *npobj, NPIdentifier name);
typedef bool (*NPGetPropertyFunctionPtr)(NPObject *npobj, NPIdentifier name, NPVariant *result);
typedef bool (*NPSetPropertyFunctionPtr)(NPObject *npobj, NPIdentifier name, const NPVariant *value);
typedef bool (*NPRemovePropertyFunctionPtr)(NPObject *npobj, NPIdentifier name);
typedef bool (*NPEnumerationFunctionPtr)(NPObject *npobj, NPIdentifier **value, uint32_t *count);
typedef bool (*NPConstructFunctionPtr)(NPObject *npobj, const NPVariant *args, uint32_t argCount, NPVariant *result);

/* The value to put in structVersion for a class with the slots declared below. */
#define NP_CLASS_STRUCT_VERSION 3

/* Slot order is fixed: the browser reaches each callback by its position, so a slot may not be
   moved or dropped. */
struct NPClass {
    uint32_t structVersion;
    NPAllocateFunctionPtr allocate;
    NPDeallocateFunctionPtr deallocate;
    NPInvalidateFunctionPtr invalidate;
    NPHasMethodFunctionPtr hasMethod;
    NPInvokeFunctionPtr invoke;
    NPInvokeDefaultFunctionPtr invokeDefault;
    NPHasPropertyFunctionPtr hasProperty;
    NPGetPropertyFunctionPtr getProperty;
    NPSetPropertyFunctionPtr setProperty;
    NPRemovePropertyFunctionPtr removeProperty;
    NPEnumerationFunctionPtr enumerate;
    NPConstructFunctionPtr construct;
};

/* Every scriptable object starts with this header; referenceCount is what the browser's
   retainobject and releaseobject change. */
struct NPObject {
    NPClass *_class;
    uint32_t referenceCount;
};

/* A slot of a table that this code neither fills nor calls. */
typedef void (*NPUnusedFunctionPtr)(void);

/* Plug-in functions, filled by the plug-in. */
typedef NPError (*NPP_NewProcPtr)(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc, char *argn[],
                                  char *argv[], NPSavedData *saved);
/* Destroy may hand state back through the save out-parameter. */
typedef NPError (*NPP_DestroyProcPtr)(NPP instance, NPSavedData **save);
typedef NPError (*NPP_SetWindowProcPtr)(NPP instance, NPWindow *window);
/* The event pointer is untyped because its structure depends on the platform; the int16 result
   reports whether the plug-in handled it. */
typedef int16_t (*NPP_HandleEventProcPtr)(NPP instance, void *event);
typedef NPError (*NPP_GetValueProcPtr)(NPP instance, NPPVariable variable, void *ret_value);
/* variable is a plain int here, not NPPVariable, matching the slot it fills. */
typedef NPError (*NPP_SetValueProcPtr)(NPP instance, int variable, void *value);

/* size comes first so each side can tell how much of the table the other filled; the kit's copy of
   the browser table relies on the same field. */
typedef struct _NPPluginFuncs {
    uint16_t size;
    uint16_t version;
    NPP_NewProcPtr newp;
    NPP_DestroyProcPtr destroy;
    NPP_SetWindowProcPtr setwindow;
    NPUnusedFunctionPtr newstream;
    NPUnusedFunctionPtr destroystream;
    NPUnusedFunctionPtr asfile;
    NPUnusedFunctionPtr writeready;
    NPUnusedFunctionPtr write;
    NPUnusedFunctionPtr print;
    NPP_HandleEventProcPtr event;
    NPUnusedFunctionPtr urlnotify;
    /* A data pointer, not a function, yet it still holds its place so that getvalue and the slots
       after it stay at their offsets. */
    void *javaClass;
    NPP_GetValueProcPtr getvalue;
    NPP_SetValueProcPtr setvalue;
    NPUnusedFunctionPtr gotfocus;
    NPUnusedFunctionPtr lostfocus;
    NPUnusedFunctionPtr urlredirectnotify;
    NPUnusedFunctionPtr clearsitedata;
    NPUnusedFunctionPtr getsiteswithdata;
    NPUnusedFunctionPtr didComposite;
} NPPluginFuncs;

/* Browser functions, filled by the browser. */
typedef NPError (*NPN_GetValueProcPtr)(NPP instance, NPNVariable variable, void *ret_value);
typedef void *(*NPN_MemAllocProcPtr)(uint32_t size);
typedef void (*NPN_MemFreeProcPtr)(void *ptr);
typedef NPIdentifier (*NPN_GetStringIdentifierProcPtr)(const NPUTF8 *name);
typedef void (*NPN_GetStringIdentifiersProcPtr)(const NPUTF8 **names, int32_t nameCount, NPIdentifier *identifiers);
typedef NPIdentifier (*NPN_GetIntIdentifierProcPtr)(int32_t intid);
typedef bool (*NPN_IdentifierIsStringProcPtr)(NPIdentifier identifier);
typedef NPUTF8 *(*NPN_UTF8FromIdentifierProcPtr)(NPIdentifier identifier);
typedef int32_t (*NPN_IntFromIdentifierProcPtr)(NPIdentifier identifier);
typedef NPObject *(*NPN_CreateObjectProcPtr)(NPP npp, NPClass *aClass);
typedef NPObject *(*NPN_RetainObjectProcPtr)(NPObject *obj);
typedef void (*NPN_ReleaseObjectProcPtr)(NPObject *obj);
typedef bool (*NPN_InvokeProcPtr)(NPP npp, NPObject *obj, NPIdentifier methodName, const NPVariant *args,
                                  uint32_t argCount, NPVariant *result);
typedef bool (*NPN_InvokeDefaultProcPtr)(NPP npp, NPObject *obj, const NPVariant *args, uint32_t argCount,
                                         NPVariant *result);
typedef bool (*NPN_GetPropertyProcPtr)(NPP npp, NPObject *obj, NPIdentifier propertyName, NPVariant *result);
typedef bool (*NPN_SetPropertyProcPtr)(NPP npp, NPObject *obj, NPIdentifier propertyName, const NPVariant *value);
typedef bool (*NPN_RemovePropertyProcPtr)(NPP npp, NPObject *obj, NPIdentifier propertyName);
typedef bool (*NPN_HasPropertyProcPtr)(NPP npp, NPObject *obj, NPIdentifier propertyName);
typedef bool (*NPN_HasMethodProcPtr)(NPP npp, NPObject *obj, NPIdentifier propertyName);
typedef void (*NPN_ReleaseVariantValueProcPtr)(NPVariant *variant);
typedef void (*NPN_SetExceptionProcPtr)(NPObject *obj, const NPUTF8 *message);
typedef void (*NPN_PluginThreadAsyncCallProcPtr)(NPP instance, void (*func)(void *), void *userData);

/* setBrowserFuncs copies only the first size bytes of this table and zeroes the rest, so a browser
   with a shorter table leaves the later slots null; the kit checks getvalue and
   pluginthreadasynccall for null before calling them. */
typedef struct _NPNetscapeFuncs {
    uint16_t size;
    uint16_t version;
    NPUnusedFunctionPtr geturl;
    NPUnusedFunctionPtr posturl;
    NPUnusedFunctionPtr requestread;
    NPUnusedFunctionPtr newstream;
    NPUnusedFunctionPtr write;
    NPUnusedFunctionPtr destroystream;
    NPUnusedFunctionPtr status;
    NPUnusedFunctionPtr uagent;
    /* BrowserHost::toNPVariant gets the buffer for a string it hands to the browser from memalloc,
       so the browser can free it with its own allocator. */
    NPN_MemAllocProcPtr memalloc;
    NPN_MemFreeProcPtr memfree;
    NPUnusedFunctionPtr memflush;
    NPUnusedFunctionPtr reloadplugins;
    NPUnusedFunctionPtr getJavaEnv;
    NPUnusedFunctionPtr getJavaPeer;
    NPUnusedFunctionPtr geturlnotify;
    NPUnusedFunctionPtr posturlnotify;
    NPN_GetValueProcPtr getvalue;
    NPUnusedFunctionPtr setvalue;
    NPUnusedFunctionPtr invalidaterect;
    NPUnusedFunctionPtr invalidateregion;
    NPUnusedFunctionPtr forceredraw;
    /* Name lookups go through getstringidentifier each time; JSObject passes the property name as
       a NUL-terminated string. */
    NPN_GetStringIdentifierProcPtr getstringidentifier;
    NPN_GetStringIdentifiersProcPtr getstringidentifiers;
    NPN_GetIntIdentifierProcPtr getintidentifier;
    NPN_IdentifierIsStringProcPtr identifierisstring;
    NPN_UTF8FromIdentifierProcPtr utf8fromidentifier;
    NPN_IntFromIdentifierProcPtr intfromidentifier;
    NPN_CreateObjectProcPtr createobject;
    /* retainobject returns the object it was given, which toNPVariant stores directly in the
       variant. */
    NPN_RetainObjectProcPtr retainobject;
    NPN_ReleaseObjectProcPtr releaseobject;
    NPN_InvokeProcPtr invoke;
    NPN_InvokeDefaultProcPtr invokeDefault;
    NPUnusedFunctionPtr evaluate;
    NPN_GetPropertyProcPtr getproperty;
    NPN_SetPropertyProcPtr setproperty;
    NPN_RemovePropertyProcPtr removeproperty;
    NPN_HasPropertyProcPtr hasproperty;
    NPN_HasMethodProcPtr hasmethod;
    NPN_ReleaseVariantValueProcPtr releasevariantvalue;
    NPN_SetExceptionProcPtr setexception;
    NPUnusedFunctionPtr pushpopupsenabledstate;
    NPUnusedFunctionPtr poppopupsenabledstate;
    NPUnusedFunctionPtr enumerate;
    /* The last slot; a browser table too short to reach it leaves it null after setBrowserFuncs,
       and scheduleOnMainThread then refuses every call. */
    NPN_PluginThreadAsyncCallProcPtr pluginthreadasynccall;
} NPNetscapeFuncs;

/* The entry points a browser looks up by name in the plug-in library. */
typedef NPError (*NP_GetEntryPointsFunc)(NPPluginFuncs *pluginFuncs);
typedef NPError (*NP_InitializeFunc)(NPNetscapeFuncs *browserFuncs, NPPluginFuncs *pluginFuncs);
typedef NPError (*NP_ShutdownFunc)(void);
typedef const char *(*NP_GetMIMEDescriptionFunc)(void);
/* Library-wide query, answered without an instance, for values such as NPPVpluginNameString. */
typedef NPError (*NP_GetValueFunc)(void *future, NPPVariable variable, void *value);

#ifdef __cplusplus
}
#endif

#endif
