/* The shared storage client library: an asynchronous interface to the
 * Xtarvo service. Every operation returns at once with a session record and
 * completes later through the one completion callback given to xtarvo_init,
 * called on the library's agent thread. */
#ifndef XTARVO_H
#define XTARVO_H

#include <stddef.h>
#include <stdint.h>

#if defined(XTARVO_BUILDING)
#define XTARVO_EXPORT __attribute__((visibility("default")))
#else
#define XTARVO_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes shared by every operation (0 or a positive success code of
 * the operation on success). */
enum {
    XTARVO_E_STATE = -1,          /* not initialised, not logged in, already initialised */
    XTARVO_E_PARAMS = -4,
    XTARVO_E_AUTH = -6,           /* authentication refused */
    XTARVO_E_INTERNAL = -7,       /* internal or protocol failure */
    XTARVO_E_TIMEOUT = -8,
    XTARVO_E_REPLY = -15,         /* undecodable or unexpected reply */
    XTARVO_E_CONNECTION = -17,    /* sending failed or connection dropped */
    XTARVO_E_KEY_REMOVED = -252,
    XTARVO_E_ABORTED = -253,
    XTARVO_E_UNKNOWN = -255
};

/* Session flag bits. */
#define XTARVO_SESSION_OWNED 0x1u   /* owner is a request object */
#define XTARVO_SESSION_ABORT 0x2u   /* abort requested */

typedef struct xtarvo_event xtarvo_event;

/* The public record of one asynchronous operation; its fields are read
 * directly, so order and widths are fixed. `result` is valid only during the
 * completion callback. */
typedef struct xtarvo_session {
    uint8_t finished;
    int32_t code;
    void *result;
    size_t result_size;
    void *user_data;
    size_t progress;
    uint64_t flags;
    void *owner;
    xtarvo_event *event;
    int64_t refs;
} xtarvo_session;

typedef void (*xtarvo_completion_fn)(xtarvo_session *session);
typedef int (*xtarvo_log_fn)(int level, const char *format, ...);

typedef struct xtarvo_option {
    char *name;
    char *value;
} xtarvo_option;

typedef struct xtarvo_options {
    xtarvo_option *options;
    uint64_t count;
} xtarvo_options;

/* One object of the storage (the root, a vault, a directory or a file);
 * opaque, read through the xtarvo_path_ functions. */
typedef struct xtarvo_path xtarvo_path;

/* Path flag bits. */
#define XTARVO_PATH_ROOT 0x400u
#define XTARVO_PATH_VAULT 0x800u
#define XTARVO_PATH_DIR 0x1000u
#define XTARVO_PATH_FILE 0x2000u
#define XTARVO_PATH_SHARED 0x4000u
#define XTARVO_PATH_NOT_OWNED 0x8000u
#define XTARVO_PATH_NOT_AVAILABLE 0x10000u
#define XTARVO_PATH_AUDITED 0x20000u

typedef struct xtarvo_chunk_info_t {
    uint64_t size;
    char md5[24];
} xtarvo_chunk_info_t;

typedef struct xtarvo_part_info_t {
    char *storage;
    char *location;
    xtarvo_chunk_info_t *chunks;
    uint64_t chunk_count;
    long approved_chunk;
} xtarvo_part_info_t;

typedef struct xtarvo_revision_info_t {
    xtarvo_part_info_t *parts;
    uint64_t part_count;
    long revision;
    long created;
    int has_created;
    unsigned char *author;
    uint64_t author_size;
    uint64_t size;
    void *codec;
} xtarvo_revision_info_t;

typedef struct xtarvo_file_info_t {
    xtarvo_revision_info_t *revisions;
    uint64_t revision_count;
} xtarvo_file_info_t;

/* The root path; never freed. */
XTARVO_EXPORT extern xtarvo_path *const xtarvo_path_root;

XTARVO_EXPORT const char *xtarvo_path_get_fullpath(const xtarvo_path *path);
XTARVO_EXPORT const char *xtarvo_path_get_name(const xtarvo_path *path);
XTARVO_EXPORT xtarvo_path *xtarvo_path_get_parent(const xtarvo_path *path);
XTARVO_EXPORT int xtarvo_path_is_dir(const xtarvo_path *path);
XTARVO_EXPORT int xtarvo_path_is_file(const xtarvo_path *path);
XTARVO_EXPORT int xtarvo_path_is_vault(const xtarvo_path *path);
XTARVO_EXPORT int xtarvo_path_is_root(const xtarvo_path *path);
XTARVO_EXPORT int xtarvo_path_get_last_rev(const xtarvo_path *path);
XTARVO_EXPORT const xtarvo_file_info_t *xtarvo_path_get_fileinfo(const xtarvo_path *path);
XTARVO_EXPORT uint64_t xtarvo_path_get_flags(const xtarvo_path *path);
XTARVO_EXPORT long xtarvo_path_get_ctime(const xtarvo_path *path);
XTARVO_EXPORT long xtarvo_path_get_mtime(const xtarvo_path *path);
XTARVO_EXPORT int xtarvo_path_equal(const xtarvo_path *a, const xtarvo_path *b);
XTARVO_EXPORT xtarvo_path *xtarvo_path_clone(const xtarvo_path *path);
XTARVO_EXPORT void xtarvo_path_free(xtarvo_path *path);
/* 4 bytes of count and 4 per component (ids below 2^32 only); a length of 0
 * asks for the size. 0, -4 or -16. */
XTARVO_EXPORT int xtarvo_path_serialize(const xtarvo_path *path, void *buffer, size_t *length);

XTARVO_EXPORT int xtarvo_init(const char *host, const char *port, xtarvo_completion_fn callback);
XTARVO_EXPORT int xtarvo_deinit(void);
XTARVO_EXPORT int xtarvo_get_options(xtarvo_options *serverOptions, xtarvo_options *userOptions);
XTARVO_EXPORT int xtarvo_set_modal(int modal, void *parentWindow);
XTARVO_EXPORT int xtarvo_wait_completion(xtarvo_session *session);
XTARVO_EXPORT int xtarvo_abort(xtarvo_session *session);
XTARVO_EXPORT int xtarvo_free(xtarvo_session *session);
XTARVO_EXPORT void xtarvo_set_log_function(xtarvo_log_fn function);
/* Replaces the material of the two wrapping keys kept on the Tessivo key
 * (16 and 24 bytes; the defaults are the values every installation sharing
 * stored data uses). Keys wrapped under other material cannot be unwrapped.
 * 0, or -4 for other lengths. */
XTARVO_EXPORT int xtarvo_set_wrapping_keys(const unsigned char *first, size_t firstLength,
                                           const unsigned char *second, size_t secondLength);

/* Stream transfers of one revision's data.
 * The read callback of an upload: *length holds the most it may supply (at
 * most 8 MiB, the buffer's size) and receives the number supplied; 0 when
 * more data follows, -1 or a positive value after the last bytes, -2 or
 * below for an error. */
typedef int (*xtarvo_stream_read_fn)(void *userData, void *buffer, unsigned long *length);
/* The write callback of a download: the plain data in order; 0 accepts it. */
typedef int (*xtarvo_stream_write_fn)(void *userData, const void *data, unsigned long length);

typedef struct xtarvo_write_result_t {
    uint64_t bytes_read;     /* from the caller */
    uint64_t bytes_stored;   /* over all parts */
} xtarvo_write_result_t;

typedef struct xtarvo_read_result_t {
    uint64_t bytes_fetched;    /* from the storages */
    uint64_t bytes_delivered;  /* to the caller */
} xtarvo_read_result_t;

/* Stores the data of an open revision (success code 11). 0, -1, -4, or -29
 * when the revision's codec chain cannot be built. */
XTARVO_EXPORT int xtarvo_write_stream(xtarvo_session **s, void *userData, xtarvo_path *file, long revision,
                                      xtarvo_stream_read_fn read, void *readData);
/* Fetches a revision's data (success code 12). 0, -1, -4 or -29. */
XTARVO_EXPORT int xtarvo_read_stream(xtarvo_session **s, void *userData, xtarvo_path *file, long revision,
                                     xtarvo_stream_write_fn write, void *writeData);

/* One known storage type, as xtarvo_get_storage_types lists them. */
typedef struct xtarvo_storage_type {
    const char *name;
    const char *description;
    const char *plugin_name;
    const char *const (*config)[2];
    int flag;
    const void *info;
} xtarvo_storage_type;

/* The known storage types, ending with an all-zero entry. The array belongs
 * to the library and is replaced by the next call. */
XTARVO_EXPORT const xtarvo_storage_type *xtarvo_get_storage_types(void);
/* Only the built-in plug-ins exist: both do nothing and return 0. */
XTARVO_EXPORT int xtarvo_load_plugin(const char *path);
XTARVO_EXPORT int xtarvo_load_all_plugins(const char *folder);
/* The domains storage hosts must lie in (names separated by commas or
 * blanks; a host matches a name itself or any name under it). Storage
 * locations the server names outside them are refused. 0, or -4. */
XTARVO_EXPORT int xtarvo_set_storage_domains(const char *domains);
/* A PEM file of certificates trusted for storage hosts besides the system's
 * trust store (NULL or empty: the system's store alone). 0. */
XTARVO_EXPORT int xtarvo_set_storage_ca_file(const char *pemFile);
/* How long one storage request may wait for its reply (milliseconds, above
 * 0) before it fails with -8. 0, or -4. */
XTARVO_EXPORT int xtarvo_set_storage_timeout(unsigned milliseconds);

#ifdef __cplusplus
}
#endif

#endif
