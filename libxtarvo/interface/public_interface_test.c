/* The library's public interface as a C client sees it: this unit is C11,
 * includes nothing of the library but its public header, and calls every
 * exported function. Without xtarvo_init no call may reach a server: each
 * operation refuses to start, clears the handle and returns its code, and
 * the synchronous functions answer from the arguments alone. */
#include <stdio.h>
#include <string.h>

#include <xtarvo.h>

/* Counts every failed check and every unexpected callback; main turns a non-zero count into exit
   status 1. */
static int failures;

/* Logs the file, line and text of the condition and counts the failure, then carries on, so one
   run reports every failing check rather than only the first; the do/while(0) keeps the macro a
   single statement under an unbraced if. */
#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);                                   \
            ++failures;                                                                                                \
        }                                                                                                              \
    } while (0)

/* Passed as the completion callback to the xtarvo_init calls below, which must be refused.
   Reaching it at all is counted as a failure, because no operation may finish while the library is
   uninitialised. */
static void on_complete(xtarvo_session *session)
{
    (void)session;
    fprintf(stderr, "no operation may complete without xtarvo_init\n");
    ++failures;
}

/* A stream source for xtarvo_write_stream that yields nothing. The call is refused before any data
   is read, so only its signature matters here. */
static int read_nothing(void *userData, void *buffer, unsigned long *length)
{
    (void)userData;
    (void)buffer;
    *length = 0;
    return -1;
}

/* The matching sink for xtarvo_read_stream; it accepts and drops whatever it is given. */
static int write_nothing(void *userData, const void *data, unsigned long length)
{
    (void)userData;
    (void)data;
    (void)length;
    return 0;
}

/* An operation started before xtarvo_init: refused with `expected`, the
 * handle cleared, nothing to free. */
static void refused(const char *name, int rc, xtarvo_session *s, int expected)
{
    /* Both parts are required: the expected code, and the handle set back to NULL even though the
       call failed. */
    if (rc != expected || s != NULL) {
        fprintf(stderr, "%s: returned %d with handle %p, expected %d and none\n", name, rc, (void *)s, expected);
        ++failures;
    }
}

/* The local handle starts out pointing at itself, so it is non-NULL, and `call` writes it through
   `&s`. Finding NULL afterwards in refused() therefore proves the operation cleared the handle.
   `#call` puts the source text of the call into any failure message. */
#define REFUSED_WITH(expected, call)                                                                                   \
    do {                                                                                                               \
        xtarvo_session *s = (xtarvo_session *)&s; /* any non-NULL value */                                             \
        const int rc = (call);                                                                                         \
        refused(#call, rc, s, (expected));                                                                             \
    } while (0)
/* The usual refusal is XTARVO_E_STATE, for a call made before xtarvo_init. */
#define REFUSED(call) REFUSED_WITH(XTARVO_E_STATE, call)

/* Starts every asynchronous operation once. The arguments are otherwise valid, so XTARVO_E_STATE
   can only come from the missing xtarvo_init and not from a bad argument. */
static void operations_refused_before_init(void)
{
    /* Any bytes will do as a user or group identifier; puid just refers to this array and its
       length of 2. */
    unsigned char id[2] = {0xA1, 0x01};
    xtarvo_puid_t puid = {id, sizeof id};
    /* The root path exists without a server, so it serves as a well-formed path for every path
       argument. */
    xtarvo_path *root = xtarvo_path_root;
    /* One revision, matching the count of 1 passed to xtarvo_remove_revisions. */
    const int revisions[1] = {1};
    /* Four zero bytes are what paths_of_the_root shows the root serialises to, so deserialisation
       gets well-formed input and can only be refused for the state. */
    const unsigned char serialized[4] = {0, 0, 0, 0};

    /* Session and user management. */
    REFUSED(xtarvo_login(&s, NULL));
    REFUSED(xtarvo_logout(&s, NULL));
    REFUSED(xtarvo_cleanup(&s, NULL, root));
    REFUSED(xtarvo_create_user(&s, NULL, "alice", "secret"));
    REFUSED(xtarvo_create_user_by_ticket(&s, NULL, "ticket"));
    REFUSED(xtarvo_destroy_user(&s, NULL));
    REFUSED(xtarvo_find_user(&s, NULL, "alice"));
    REFUSED(xtarvo_get_user_info(&s, NULL, puid));
    REFUSED(xtarvo_list_users(&s, NULL, 1));
    REFUSED(xtarvo_search_users(&s, NULL, "al", 0));

    /* Directory, file, revision and stream operations, all on the root. */
    REFUSED(xtarvo_listdir(&s, NULL, root));
    REFUSED(xtarvo_mkdir(&s, NULL, root, "Letters"));
    REFUSED(xtarvo_rename(&s, NULL, root, "Other"));
    REFUSED(xtarvo_getfile(&s, NULL, root));
    REFUSED(xtarvo_getvault(&s, NULL, root));
    REFUSED(xtarvo_create_file(&s, NULL, root, "a.txt"));
    REFUSED(xtarvo_new_revision(&s, NULL, root));
    REFUSED(xtarvo_finish_revision(&s, NULL, root, 1, 10));
    REFUSED(xtarvo_cancel_revision(&s, NULL, root, 1));
    REFUSED(xtarvo_remove_revisions(&s, NULL, root, 1, revisions));
    REFUSED(xtarvo_move(&s, NULL, root, root));
    REFUSED(xtarvo_remove(&s, NULL, root, 1));
    REFUSED(xtarvo_path_deserialize(&s, NULL, serialized, sizeof serialized));
    REFUSED(xtarvo_write_stream(&s, NULL, root, 1, read_nothing, NULL));
    REFUSED(xtarvo_read_stream(&s, NULL, root, 1, write_nothing, NULL));

    /* Sharing, tickets, ACLs and sharing status. */
    REFUSED(xtarvo_share_diru(&s, NULL, root, 3600, puid, XTARVO_ACCESS_READ_DATA, 0, 0, "info"));
    REFUSED(xtarvo_accept_shareu(&s, NULL, root, "ticket", id, sizeof id, "Shared"));
    REFUSED(xtarvo_share_dirg(&s, NULL, root, 3600, puid, XTARVO_ACCESS_READ_DATA, 0, 0, "info"));
    REFUSED(xtarvo_accept_shareg(&s, NULL, root, "ticket", "Shared"));
    REFUSED(xtarvo_change_ownership(&s, NULL, root, 3600, puid, "info"));
    REFUSED(xtarvo_accept_change_ownership(&s, NULL, "ticket", id, sizeof id));
    REFUSED(xtarvo_reject_share(&s, NULL, "ticket"));
    REFUSED(xtarvo_cancel_ticket(&s, NULL, "ticket"));
    REFUSED(xtarvo_clean_acl(&s, NULL, root));
    REFUSED(xtarvo_modify_acl(&s, NULL, root, puid, XTARVO_ACCESS_READ_ACL));
    REFUSED(xtarvo_remove_from_acl(&s, NULL, root, puid));
    REFUSED(xtarvo_get_notifications(&s, NULL, 1, 0, 0));
    REFUSED(xtarvo_get_sharing_status(&s, NULL, 0, 0, 1));
    REFUSED(xtarvo_get_path_sharing_status(&s, NULL, 0, 0, root, 1));
    REFUSED(xtarvo_get_group_sharing_status(&s, NULL, 0, 0, puid, 1));

    /* Group management and invitations. */
    REFUSED(xtarvo_create_group(&s, NULL, "team"));
    REFUSED(xtarvo_list_groups(&s, NULL, 1));
    REFUSED(xtarvo_delete_group(&s, NULL, puid));
    REFUSED(xtarvo_get_group_info(&s, NULL, puid));
    REFUSED(xtarvo_invite_user_to_group(&s, NULL, puid, puid, XTARVO_ACCESS_READ_DATA, 3600, 0, 0, "info"));
    REFUSED(xtarvo_accept_group_invite(&s, NULL, "ticket", id, sizeof id));
    REFUSED(xtarvo_remove_user_from_group(&s, NULL, puid, puid));
    REFUSED(xtarvo_modify_group_access(&s, NULL, puid, puid, XTARVO_ACCESS_READ_DATA));
    REFUSED(xtarvo_clear_group_access(&s, NULL, puid));

    /* The root has no audit trail of its own: a bad argument in any state. */
    REFUSED_WITH(XTARVO_E_PARAMS, xtarvo_get_dir_audit(&s, NULL, root, 0, 0));
    /* The group and user audits take no path, so unlike the directory audit they are refused only
       for the state. */
    REFUSED(xtarvo_get_group_audit(&s, NULL, puid, 0, 0));
    REFUSED(xtarvo_get_user_audit(&s, NULL, 0, 0));
}

/* Covers the synchronous calls and xtarvo_init's argument checks, all on a library that was never
   initialised. main runs it first, so it sees that untouched state. */
static void frame_without_init(void)
{
    xtarvo_options server, user;
    /* No login has happened, so the reported state is 0. */
    CHECK(xtarvo_get_login_state() == 0);
    /* Modal mode needs an initialised library. */
    CHECK(xtarvo_set_modal(1, NULL) == XTARVO_E_STATE);
    /* A NULL session is rejected as a bad argument before the state is considered. */
    CHECK(xtarvo_abort(NULL) == XTARVO_E_PARAMS);
    /* Passing NULL for both outputs is accepted and returns 0. */
    CHECK(xtarvo_get_options(NULL, NULL) == 0);
    /* Both structs are filled with 0xff first, so count == 0 afterwards proves the call wrote them
       and did not just leave zeros that were already there. */
    memset(&server, 0xff, sizeof server);
    memset(&user, 0xff, sizeof user);
    CHECK(xtarvo_get_options(&server, &user) == 0);
    CHECK(server.count == 0 && user.count == 0);
    /* Clearing the log function has no result to check; the call only has to return normally. */
    xtarvo_set_log_function(NULL);
    /* Nothing was started, so there is nothing to stop. */
    CHECK(xtarvo_deinit() == 0);
    /* Waiting on a NULL session is a bad argument, as with xtarvo_abort. */
    CHECK(xtarvo_wait_completion(NULL) == XTARVO_E_PARAMS);
    /* Freeing NULL succeeds. */
    CHECK(xtarvo_free(NULL) == 0);
    /* No host or port: refused before anything starts, and the library
     * stays uninitialised (a second attempt is refused the same way, not
     * as "already initialised"). */
    CHECK(xtarvo_init(NULL, "26003", on_complete) == XTARVO_E_PARAMS);
    /* A missing port is refused the same way as a missing host. */
    CHECK(xtarvo_init("localhost", NULL, on_complete) == XTARVO_E_PARAMS);
    /* Still XTARVO_E_STATE after both refusals, which shows that neither init attempt left the
       library partly initialised. */
    CHECK(xtarvo_set_modal(0, NULL) == XTARVO_E_STATE);
}

/* Checks the predicates, accessors, cloning and serialisation of the built-in root path. */
static void paths_of_the_root(void)
{
    xtarvo_path *root = xtarvo_path_root;
    unsigned char buffer[8];
    size_t length = 0;
    xtarvo_path *copy;

    /* The root counts as a directory, but not as a vault or a file. */
    CHECK(xtarvo_path_is_root(root) == 1);
    CHECK(xtarvo_path_is_vault(root) == 0);
    CHECK(xtarvo_path_is_dir(root) != 0);
    CHECK(xtarvo_path_is_file(root) == 0);
    /* Both the full path and the name of the root are "/". */
    CHECK(strcmp(xtarvo_path_get_fullpath(root), "/") == 0);
    CHECK(strcmp(xtarvo_path_get_name(root), "/") == 0);
    /* The root has no parent. */
    CHECK(xtarvo_path_get_parent(root) == NULL);
    CHECK((xtarvo_path_get_flags(root) & XTARVO_PATH_ROOT) != 0);
    /* Asking for the time of a NULL path gives -1 instead of a time. */
    CHECK(xtarvo_path_get_ctime(NULL) == -1);
    CHECK(xtarvo_path_get_mtime(NULL) == -1);
    (void)xtarvo_path_get_ctime(root);
    (void)xtarvo_path_get_mtime(root);
    (void)xtarvo_path_get_last_rev(root);
    (void)xtarvo_path_get_fileinfo(root);
    /* A clone compares equal to the root; it is a separate object and is freed on the next line. */
    copy = xtarvo_path_clone(root);
    CHECK(copy != NULL && xtarvo_path_equal(copy, root) == 1);
    /* The clone is freed here; the root itself is freed on the next line. */
    xtarvo_path_free(copy);
    xtarvo_path_free(root); /* nothing for the root */
    /* xtarvo_path_root still answers as the root after being "freed", so freeing it has no effect. */
    CHECK(xtarvo_path_is_root(xtarvo_path_root) == 1);

    /* A length of 0 asks for the size: 4 bytes of component count. */
    CHECK(xtarvo_path_serialize(root, NULL, &length) == 0 && length == 4);
    /* 2 bytes is less than the 4 the root needs, so the call reports XTARVO_E_BUFFER. */
    length = 2;
    /* After this call, length is whatever the failed call left it at. */
    CHECK(xtarvo_path_serialize(root, buffer, &length) == XTARVO_E_BUFFER);
    /* Length is no longer 0, so a NULL buffer is a bad argument here, not a request for the size. */
    CHECK(xtarvo_path_serialize(root, NULL, &length) == XTARVO_E_PARAMS);
    /* A NULL length pointer is a bad argument even when a buffer is given. */
    CHECK(xtarvo_path_serialize(root, buffer, NULL) == XTARVO_E_PARAMS);
    /* The root is 4 zero bytes; the length is left as given. */
    length = sizeof buffer;
    /* Pre-filling with 0xff lets the next check show that bytes 0 to 3 were written and byte 4 was
       not touched. */
    memset(buffer, 0xff, sizeof buffer);
    CHECK(xtarvo_path_serialize(root, buffer, &length) == 0 && length == sizeof buffer);
    CHECK(buffer[0] == 0 && buffer[1] == 0 && buffer[2] == 0 && buffer[3] == 0 && buffer[4] == 0xff);
}

/* Exercises the global setters, plugin loading and the storage type list, all without xtarvo_init. */
static void settings_and_storages(void)
{
    const unsigned char key16[16] = {0};
    const unsigned char key24[24] = {0};
    const xtarvo_storage_type *types;
    xtarvo_puid_t none = {NULL, 0};

    /* A 15-byte first key is refused. Only the lengths are tested here, so the key contents play
       no part in either check. */
    CHECK(xtarvo_set_wrapping_keys(key16, 15, key24, sizeof key24) == XTARVO_E_PARAMS);
    /* A 23-byte second key is refused the same way. */
    CHECK(xtarvo_set_wrapping_keys(key16, sizeof key16, key24, 23) == XTARVO_E_PARAMS);
    /* A zero storage timeout is refused, while 120000 on the next line is accepted. */
    CHECK(xtarvo_set_storage_timeout(0) == XTARVO_E_PARAMS);
    CHECK(xtarvo_set_storage_timeout(120000) == 0);
    /* A NULL CA file and, on the next line, a NULL access-code function are both accepted and
       return 0. */
    CHECK(xtarvo_set_storage_ca_file(NULL) == 0);
    CHECK(xtarvo_set_access_code_function(NULL, NULL) == 0);
    /* Several domains are given in one space-separated string. */
    CHECK(xtarvo_set_storage_domains("example.org storage.example.net") == 0);
    /* Loading a plugin from a path that does not exist, and loading all plugins from a missing
       directory, both return 0. */
    CHECK(xtarvo_load_plugin("/nonexistent/plugin.so") == 0);
    CHECK(xtarvo_load_all_plugins("/nonexistent") == 0);
    /* Freeing an empty puid, with no data and length 0, returns 0. */
    CHECK(xtarvo_puid_free(none) == 0);

    /* The built-in types register at xtarvo_init; the list always ends with
     * its all-zero entry. */
    types = xtarvo_get_storage_types();
    /* The list itself is never NULL, even before xtarvo_init. */
    CHECK(types != NULL);
    /* Walks to the terminating entry, which is the first one whose name is NULL. */
    while (types != NULL && types->name != NULL)
        ++types;
    /* Every field of the terminating entry is NULL, not just its name. */
    CHECK(types != NULL && types->description == NULL && types->plugin_name == NULL && types->info == NULL);
}

/* frame_without_init must run first so that it sees a library nothing has touched; the other
   groups only add refused or argument-only calls. */
int main(void)
{
    frame_without_init();
    operations_refused_before_init();
    paths_of_the_root();
    settings_and_storages();
    /* Any failed check or unexpected completion makes the exit status 1; otherwise the program
       prints "ok" and returns 0. */
    if (failures != 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    printf("ok\n");
    return 0;
}
