// Paths: the chain of the server's ids from a vault down to an object, with
// what the client learned on the way (plain names, keys, flags, times and,
// for a file, its revisions).
#pragma once

#include <cstddef>
#include <cstdint>

#include "xtarvo.h"

class SecretKey;
struct OCTET_STRING;
struct TarvoPath;
struct FileInfo;

struct xtarvo_path {
    char **names;               // depth entries, each may be NULL
    uint64_t *ids;              // depth entries
    uint64_t *component_flags;  // depth entries, or NULL
    char *full_path;
    xtarvo_file_info_t file_info;
    uint64_t depth;
    int is_dir;
    int64_t size_hint;
    long last_revision;
    uint64_t flags;
    long ctime;
    long mtime;
    SecretKey **keys;           // depth references, entries may be NULL
    SecretKey **revision_keys;  // one per revision record, or NULL
};

// Fills `out` for a child of `parent`. With a key the name is decrypted
// with it (and the object's own encrypted key, when given, unwrapped under
// it); without one the name is taken as it is. 0 or the key operation's
// code (the half-built path is released then, `out` included).
int xtarvo_path_create(xtarvo_path *out, const xtarvo_path *parent, SecretKey *key, const OCTET_STRING *name,
                       unsigned long id, int is_dir, unsigned long size_hint, const OCTET_STRING *ownKey);
// A name that may join a path: no "/", not "." or "..". (Decrypted names
// with a NUL are refused by the decryption itself.)
bool xtarvo_plain_name(const char *name);
// 0, or -7 when memory ran out (the copy then holds no revisions).
int xtarvo_path_copy(xtarvo_path *out, const xtarvo_path *source);
void xtarvo_make_fullpath(xtarvo_path *path);
// Copies the revisions into `out` (empty before); 0, or -7 when memory ran
// out (`out` is empty again then).
int xtarvo_path_copy_filenifo(xtarvo_file_info_t *out, const xtarvo_file_info_t *source);
void xtarvo_path_free_filenifo(xtarvo_file_info_t *info);
// The wire form (one INTEGER per component); 0 or -4.
int xtarvo_path_to_asn(TarvoPath *out, const xtarvo_path *path);
void xtarvo_path_asn_free(TarvoPath *out);
// Fills a file path's revisions (with their keys, decrypted under `key`,
// the key of the file's directory), parts, chunks and times from the
// server's FileInfo; what the path held of them before is replaced. 0, -4
// for a missing argument, -23 when a revision key cannot be decrypted, or
// -7 when memory ran out (the path then holds no revisions).
int xtarvo_path_make_file_path(const FileInfo *file, xtarvo_path *path, const SecretKey *key);
// A new heap path block (zeroed); released with xtarvo_path_free.
xtarvo_path *xtarvo_path_alloc();
