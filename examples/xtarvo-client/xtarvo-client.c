/* xtarvo-client: a command-line client of the Xtarvo service built only on
 * the shared storage library's installed interface (its headers and
 * pkg-config file).
 *
 *   xtarvo-client [--host NAME] [--port N] [--storage-ca FILE] [COMMAND ARGUMENTS]
 *
 *   connect               connects, agrees on the protocol and disconnects
 *                         (the default)
 *   road FILE FOLDER USER logs in, lists the vaults, makes FOLDER in the
 *                         first vault, uploads FILE into it, lists it,
 *                         downloads the file and compares, makes a new
 *                         revision (FILE and one more line) and compares
 *                         it, offers FOLDER to USER, and logs out
 *   shared                logs in, accepts the folders offered to the user,
 *                         lists each, and logs out
 *
 * Logging in needs the key in a smart-card reader; the access code is the
 * first line of standard input (it is read straight into the library's
 * buffer, never logged or kept; on a terminal it is not echoed either).
 * --storage-ca names the certificates of storage hosts trusted besides the
 * system's.
 *
 * Each step prints one line on standard output. On failure "error: CODE
 * NAME: WHAT: TEXT" goes to standard error and the exit status is 1; a
 * usage error exits with 2. Names and texts that come from the server or
 * the command line are printed with their control characters escaped
 * ("\x1b"), so none of them can drive the terminal. */
#define _POSIX_C_SOURCE 200809L

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <xtarvo.h>

static const char *host = "localhost";
static const char *port = "26003";

/* ------------------------------------------------------------ printing */

/* Room for the printable form of one text; a longer one is cut short. */
#define SHOWN_SIZE 2048

/* Length of the UTF-8 sequence at s (1 to 4) when it is well formed, else 0;
 * its code point in *cp. */
static size_t utf8_sequence(const unsigned char *s, unsigned long *cp)
{
    size_t n;
    unsigned long min;
    if (s[0] < 0x80) {
        *cp = s[0];
        return 1;
    } else if (s[0] >= 0xC2 && s[0] <= 0xDF) {
        n = 2, min = 0x80, *cp = s[0] & 0x1F;
    } else if (s[0] >= 0xE0 && s[0] <= 0xEF) {
        n = 3, min = 0x800, *cp = s[0] & 0x0F;
    } else if (s[0] >= 0xF0 && s[0] <= 0xF4) {
        n = 4, min = 0x10000, *cp = s[0] & 0x07;
    } else {
        return 0;
    }
    for (size_t i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        *cp = (*cp << 6) | (s[i] & 0x3F);
    }
    if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF))
        return 0;
    return n;
}

/* A text as it may be printed on a terminal: every control character (C0,
 * DEL, and C1 encoded in UTF-8), every byte outside a well-formed UTF-8
 * sequence, and the backslash itself are written as \xNN, so a name from
 * the server cannot clear the screen, move the cursor, retitle the window
 * or pose as another line. Written into out (size bytes); returns out. */
static const char *shown_into(char *out, size_t size, const char *text)
{
    static const char hex[] = "0123456789abcdef";
    const unsigned char *s = (const unsigned char *)(text ? text : "(none)");
    size_t used = 0;
    while (*s) {
        unsigned long cp = 0;
        size_t n = utf8_sequence(s, &cp);
        const int escape = n == 0 || cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == '\\';
        /* An escaped sequence becomes four characters per byte. */
        const size_t bytes = n ? n : 1, need = escape ? 4 * bytes : bytes;
        if (used + need + 4 > size) {
            /* Cut short where a whole character ends. */
            if (used + 3 < size)
                memcpy(out + used, "...", 3), used += 3;
            break;
        }
        for (size_t i = 0; i < bytes; ++i) {
            if (escape) {
                out[used++] = '\\';
                out[used++] = 'x';
                out[used++] = hex[s[i] >> 4];
                out[used++] = hex[s[i] & 0xF];
            } else {
                out[used++] = (char)s[i];
            }
        }
        s += bytes;
    }
    out[used] = '\0';
    return out;
}

/* The printable form of a text, in a buffer that lives until the end of the
 * enclosing block (a compound literal), so one printf can show several. */
#define SHOWN(text) shown_into((char[SHOWN_SIZE]){0}, SHOWN_SIZE, (text))

/* ------------------------------------------------------------- codes */

/* A line for each code the library returns. */
static const char *code_text(int code)
{
    switch (code) {
    case 0:
        return "success";
    case 1:
        return "the agent could not be set up";
    case 2:
        return "the agent thread is already running";
    case 3:
        return "the agent thread could not be started";
    case 4:
        return "the agent is busy";
    case 5:
        return "the server's host name has no IPv4 address";
    case 8:
        return "the TLS credentials could not be prepared";
    case XTARVO_E_STATE:
        return "not allowed now (not initialised, not logged in, or already)";
    case XTARVO_E_AUTH_START:
        return "the authentication could not be started";
    case XTARVO_E_KEY:
        return "a command on the key failed";
    case XTARVO_E_PARAMS:
        return "bad parameters";
    case XTARVO_E_AUTH:
        return "authentication refused or cancelled";
    case XTARVO_E_INTERNAL:
        return "internal or protocol failure";
    case XTARVO_E_TIMEOUT:
        return "the server did not answer in time";
    case XTARVO_E_PERMISSION:
        return "the server denies the operation";
    case XTARVO_E_BUSY:
        return "the object is locked or busy";
    case XTARVO_E_LIMITS:
        return "a limit of the vault or the service was reached";
    case XTARVO_E_STORAGE_DATA:
        return "a storage refused a request as bad";
    case XTARVO_E_REPLY:
        return "the server's reply could not be understood";
    case XTARVO_E_BUFFER:
        return "a buffer is too small";
    case XTARVO_E_CONNECTION:
        return "the connection to the server failed or was dropped";
    case XTARVO_E_READ_DIR:
        return "the server cannot read the directory";
    case XTARVO_E_NOT_FOUND:
        return "no such object";
    case XTARVO_E_EXISTS:
        return "the object exists already";
    case XTARVO_E_DIR_NOT_EMPTY:
        return "the directory is not empty";
    case XTARVO_E_STREAM:
        return "the data could not be read or written, or a bad storage message";
    case XTARVO_E_BROKEN_DATA:
        return "stored data or keys cannot be decoded";
    case XTARVO_E_UNKNOWN_USER:
        return "the server knows no such user";
    case XTARVO_E_STORAGE_BUSY:
        return "every storage connection is busy";
    case XTARVO_E_STORAGE:
        return "a storage failed";
    case XTARVO_E_VAULT_FROZEN:
        return "the vault takes no changes";
    case XTARVO_E_USER_DELETED:
        return "the user was deleted";
    case XTARVO_E_CODEC:
        return "the revision's codec chain cannot be built";
    case XTARVO_E_ORIGIN:
        return "the origin is not available";
    case XTARVO_E_BAD_TICKET:
        return "the service ticket was refused";
    case XTARVO_E_BAD_TARVO_TICKET:
        return "the storage ticket was refused";
    case XTARVO_E_KEY_REMOVED:
        return "the key was removed";
    case XTARVO_E_ABORTED:
        return "the operation was aborted";
    case XTARVO_E_UNKNOWN:
        return "the server reported an unknown error";
    default:
        return "unknown code";
    }
}

static int fail(int code, const char *what, const char *text)
{
    fprintf(stderr, "error: %d %s: %s%s%s\n", code, code_text(code), what, text && *text ? ": " : "",
            text && *text ? SHOWN(text) : "");
    return 1;
}

static int usage(void)
{
    fprintf(stderr,
            "usage: xtarvo-client [--host NAME] [--port N] [--storage-ca FILE]\n"
            "                     [connect | road FILE FOLDER USER | shared]\n");
    return 2;
}

/* ------------------------------------------------- waiting for results */

/* What one operation hands back. Results are valid only inside the
 * completion callback, so what the client keeps is taken there. */
struct op {
    void (*take)(struct op *op, xtarvo_session *s);
    int failed;
    char error[512];
    xtarvo_path *path;  /* a path result (the client's) */
    xtarvo_puid_t puid; /* a user identifier (the client's) */
    uint64_t counts[2]; /* bytes of a transfer */
    void *data;         /* what a taker fills in */
};

/* Every operation of the library ends here, on the library's thread. */
static void on_complete(xtarvo_session *s)
{
    struct op *op = s->user_data;
    if (op == NULL) {
        /* The key's removal or the connection's loss, outside any call. */
        if (s->code < 0 && s->result)
            fprintf(stderr, "%s\n", SHOWN((const char *)s->result));
        return;
    }
    if (s->code < 0) {
        op->failed = 1;
        snprintf(op->error, sizeof op->error, "%s", s->result ? (const char *)s->result : "");
    } else if (op->take && s->result) {
        op->take(op, s);
    }
}

/* Waits for a started operation; its code (or the code it could not start
 * with). The handle is read through its address: the start, an argument
 * evaluated beside it, fills it in. */
static int finish(int started, xtarvo_session *const *handle, struct op *op, const char *what)
{
    if (started != 0)
        return fail(started, what, "not started"), started;
    xtarvo_session *s = *handle;
    xtarvo_wait_completion(s);
    int code = s->code;
    xtarvo_free(s);
    if (code < 0 || op->failed) {
        fail(code, what, op->error);
        return code < 0 ? code : XTARVO_E_INTERNAL;
    }
    return 0;
}

static void take_path(struct op *op, xtarvo_session *s) { op->path = *(xtarvo_path **)s->result; }

static void take_puid(struct op *op, xtarvo_session *s) { op->puid = *(xtarvo_puid_t *)s->result; }

/* ---------------------------------------------------------------- login */

/* The terminal's settings while the access code is read with echo off, for
 * the signal handlers to put back: a client stopped at the prompt must not
 * leave the user's terminal blind. */
static struct termios saved_terminal;
static volatile sig_atomic_t terminal_quiet;

static void restore_terminal(void)
{
    if (terminal_quiet) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_terminal);
        terminal_quiet = 0;
    }
}

static void on_signal(int signo)
{
    restore_terminal();
    signal(signo, SIG_DFL);
    raise(signo);
}

static void guard_terminal(void)
{
    static const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    for (size_t i = 0; i < sizeof signals / sizeof signals[0]; ++i) {
        struct sigaction action;
        /* A signal the client was started to ignore stays ignored. */
        if (sigaction(signals[i], NULL, &action) != 0 || action.sa_handler == SIG_IGN)
            continue;
        memset(&action, 0, sizeof action);
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        sigaction(signals[i], &action, NULL);
    }
}

/* On a terminal, echo goes off before the prompt is shown, so nothing typed
 * after it is echoed; the line itself still ends at a newline. */
static void quiet_terminal(void)
{
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_terminal) != 0)
        return;
    struct termios quiet = saved_terminal;
    quiet.c_lflag &= ~(tcflag_t)(ECHO | ECHOE | ECHOK | ECHONL);
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0)
        terminal_quiet = 1;
}

/* The access code, read from standard input one byte at a time straight
 * into the library's buffer: no stdio buffer keeps a copy. */
static int give_access_code(void *userData, const char *service, char *code, size_t size)
{
    (void)userData;
    size_t n = 0;
    char c;
    quiet_terminal();
    fprintf(stderr, "access code for %s: ", SHOWN(service));
    while (n + 1 < size && read(STDIN_FILENO, &c, 1) == 1 && c != '\n')
        code[n++] = c;
    code[n] = '\0';
    c = 0;
    restore_terminal();
    fprintf(stderr, "\n");
    return n > 0 ? 0 : 1;
}

struct login {
    char user[128];
    xtarvo_path *vault;
    size_t vaults;
};

static void take_login(struct op *op, xtarvo_session *s)
{
    struct login *login = op->data;
    const xtarvo_auth_result_t *r = s->result;
    snprintf(login->user, sizeof login->user, "%s@%s", r->user_name ? r->user_name : "?", r->domain ? r->domain : "?");
    login->vaults = r->vault_count;
    for (size_t i = 0; i < r->vault_count; ++i) {
        if (i == 0)
            login->vault = r->vaults[i];
        else
            xtarvo_path_free(r->vaults[i]);
    }
}

static int log_in(struct login *login)
{
    struct op op = {take_login, 0, "", NULL, {NULL, 0}, {0, 0}, login};
    xtarvo_session *s = NULL;
    if (finish(xtarvo_login(&s, &op), &s, &op, "login"))
        return 1;
    printf("logged in as %s with %zu vault%s\n", SHOWN(login->user), login->vaults, login->vaults == 1 ? "" : "s");
    if (login->vault == NULL)
        return fail(XTARVO_E_NOT_FOUND, "login", "the user has no vault");
    return 0;
}

static int log_out(void)
{
    struct op op = {NULL, 0, "", NULL, {NULL, 0}, {0, 0}, NULL};
    xtarvo_session *s = NULL;
    if (finish(xtarvo_logout(&s, &op), &s, &op, "logout"))
        return 1;
    printf("logged out\n");
    return 0;
}

/* -------------------------------------------------------------- listing */

static void take_listing(struct op *op, xtarvo_session *s)
{
    const xtarvo_dir_result_t *r = s->result;
    char *line = op->data;
    size_t used = strlen(line);
    for (size_t i = 0; i < r->entry_count; ++i) {
        const char *name = xtarvo_path_get_name(r->entries[i]);
        int n = snprintf(line + used, 1024 - used, "%s%s%s", used ? ", " : "", name ? SHOWN(name) : "?",
                         xtarvo_path_is_dir(r->entries[i]) ? "/" : "");
        if (n > 0 && used + (size_t)n < 1024)
            used += (size_t)n;
        xtarvo_path_free(r->entries[i]);
    }
    xtarvo_path_free(r->dir);
}

static int list(xtarvo_path *dir, const char *label)
{
    char line[1024] = "";
    struct op op = {take_listing, 0, "", NULL, {NULL, 0}, {0, 0}, line};
    xtarvo_session *s = NULL;
    if (finish(xtarvo_listdir(&s, &op, dir), &s, &op, "list"))
        return 1;
    printf("listed %s: %s\n", SHOWN(label), *line ? line : "(empty)");
    return 0;
}

/* ------------------------------------------------------------ file data */

/* The content of a revision: a local file, then an optional tail. */
struct source {
    FILE *file;
    const char *tail;
    size_t tail_at;
    int error;
};

static int source_open(struct source *src, const char *path, const char *tail)
{
    src->file = fopen(path, "rb");
    src->tail = tail ? tail : "";
    src->tail_at = 0;
    src->error = 0;
    return src->file != NULL ? 0 : -1;
}

static size_t source_read(struct source *src, unsigned char *buffer, size_t length)
{
    size_t n = src->file ? fread(buffer, 1, length, src->file) : 0;
    if (src->file && ferror(src->file))
        src->error = 1;
    size_t tail_left = strlen(src->tail) - src->tail_at;
    size_t more = length - n < tail_left ? length - n : tail_left;
    if (n == length || !src->file || feof(src->file)) {
        memcpy(buffer + n, src->tail + src->tail_at, more);
        src->tail_at += more;
        n += more;
    }
    return n;
}

static int source_done(const struct source *src)
{
    return (!src->file || feof(src->file)) && src->tail_at == strlen(src->tail);
}

static void source_close(struct source *src)
{
    if (src->file)
        fclose(src->file);
    src->file = NULL;
}

/* Upload: hands the library the source's bytes. */
static int feed(void *userData, void *buffer, unsigned long *length)
{
    struct source *src = userData;
    size_t n = source_read(src, buffer, *length);
    *length = n;
    if (src->error)
        return -2;
    return source_done(src) ? -1 : 0;
}

/* Download: compares the delivered bytes with the source. */
struct compare {
    struct source expected;
    uint64_t delivered;
    int differs;
};

static int check(void *userData, const void *data, unsigned long length)
{
    struct compare *cmp = userData;
    unsigned char buffer[65536];
    const unsigned char *bytes = data;
    while (length > 0 && !cmp->differs) {
        size_t want = length < sizeof buffer ? length : sizeof buffer;
        size_t got = source_read(&cmp->expected, buffer, want);
        if (got != want || memcmp(buffer, bytes, want) != 0)
            cmp->differs = 1;
        cmp->delivered += want;
        bytes += want;
        length -= want;
    }
    return 0;
}

static void take_written(struct op *op, xtarvo_session *s)
{
    const xtarvo_write_result_t *r = s->result;
    op->counts[0] = r->bytes_read;
    op->counts[1] = r->bytes_stored;
}

static void take_read(struct op *op, xtarvo_session *s)
{
    const xtarvo_read_result_t *r = s->result;
    op->counts[0] = r->bytes_fetched;
    op->counts[1] = r->bytes_delivered;
}

/* Stores the content in the file's open revision and closes it. */
static int upload(xtarvo_path *file, const char *local, const char *tail, int *uploaded)
{
    const int revision = xtarvo_path_get_last_rev(file);
    struct source src;
    if (source_open(&src, local, tail) != 0) {
        fprintf(stderr, "error: cannot read %s\n", SHOWN(local));
        return 1;
    }
    struct op op = {take_written, 0, "", NULL, {NULL, 0}, {0, 0}, NULL};
    xtarvo_session *s = NULL;
    int rc = finish(xtarvo_write_stream(&s, &op, file, revision, feed, &src), &s, &op, "upload");
    source_close(&src);
    if (rc)
        return 1;
    struct op closing = {NULL, 0, "", NULL, {NULL, 0}, {0, 0}, NULL};
    if (finish(xtarvo_finish_revision(&s, &closing, file, revision, (unsigned long)op.counts[0]), &s, &closing,
               "finish revision"))
        return 1;
    *uploaded = revision;
    printf("uploaded %s revision %d: %llu bytes, %llu stored\n", SHOWN(xtarvo_path_get_name(file)), revision,
           (unsigned long long)op.counts[0], (unsigned long long)op.counts[1]);
    return 0;
}

/* The file as the server lists it now: its revisions, parts and chunks. */
static xtarvo_path *refetch(xtarvo_path *file)
{
    struct op op = {take_path, 0, "", NULL, {NULL, 0}, {0, 0}, NULL};
    xtarvo_session *s = NULL;
    if (finish(xtarvo_getfile(&s, &op, file), &s, &op, "get file"))
        return NULL;
    return op.path;
}

/* Where a revision's parts went, e.g. "stfe, azure, stfe". */
static void describe_parts(const xtarvo_path *file, long last, char *out, size_t size)
{
    const xtarvo_file_info_t *info = xtarvo_path_get_fileinfo(file);
    size_t used = 0;
    out[0] = '\0';
    for (uint64_t r = 0; info && r < info->revision_count; ++r) {
        const xtarvo_revision_info_t *rev = &info->revisions[r];
        if (rev->revision != last)
            continue;
        for (uint64_t p = 0; p < rev->part_count; ++p) {
            int n =
                snprintf(out + used, size - used, "%s%s (%llu chunk%s)", p ? ", " : "", SHOWN(rev->parts[p].storage),
                         (unsigned long long)rev->parts[p].chunk_count, rev->parts[p].chunk_count == 1 ? "" : "s");
            if (n < 0 || used + (size_t)n >= size)
                return;
            used += (size_t)n;
        }
    }
}

/* Downloads a revision of the file and compares it with the content. */
static int download_and_compare(xtarvo_path *stale, int revision, const char *local, const char *tail)
{
    xtarvo_path *file = refetch(stale);
    if (file == NULL)
        return 1;
    char parts[512];
    describe_parts(file, revision, parts, sizeof parts);
    struct compare cmp = {{NULL, "", 0, 0}, 0, 0};
    if (source_open(&cmp.expected, local, tail) != 0) {
        xtarvo_path_free(file);
        fprintf(stderr, "error: cannot read %s\n", SHOWN(local));
        return 1;
    }
    struct op op = {take_read, 0, "", NULL, {NULL, 0}, {0, 0}, NULL};
    xtarvo_session *s = NULL;
    int rc = finish(xtarvo_read_stream(&s, &op, file, revision, check, &cmp), &s, &op, "download");
    xtarvo_path_free(file);
    unsigned char extra;
    if (rc == 0 && !cmp.differs && source_read(&cmp.expected, &extra, 1) != 0)
        cmp.differs = 1; /* the download ended early */
    source_close(&cmp.expected);
    if (rc)
        return 1;
    if (cmp.differs) {
        fprintf(stderr, "error: revision %d differs from what was uploaded (%llu bytes delivered)\n", revision,
                (unsigned long long)op.counts[1]);
        return 1;
    }
    printf("downloaded revision %d from %s: %llu bytes, equal\n", revision, parts, (unsigned long long)cmp.delivered);
    return 0;
}

/* -------------------------------------------------------------- sharing */

static void take_fingerprint(struct op *op, xtarvo_session *s)
{
    const xtarvo_share_result_t *r = s->result;
    snprintf(op->data, XTARVO_KEY_FINGERPRINT_SIZE, "%s", r->public_key_sha256);
}

/* Offers the folder to the user. The service, not the client, tells which
 * public key is the user's: its fingerprint is shown so that it can be
 * confirmed with the user out of band. */
static int share(xtarvo_path *folder, const char *label, const char *user)
{
    struct op found = {take_puid, 0, "", NULL, {NULL, 0}, {0, 0}, NULL};
    xtarvo_session *s = NULL;
    if (finish(xtarvo_find_user(&s, &found, user), &s, &found, "find user"))
        return 1;
    char fingerprint[XTARVO_KEY_FINGERPRINT_SIZE] = "";
    struct op shared = {take_fingerprint, 0, "", NULL, {NULL, 0}, {0, 0}, fingerprint};
    const unsigned long access = XTARVO_ACCESS_READ_DATA | XTARVO_ACCESS_READ_NAMES | XTARVO_ACCESS_READ_ACL;
    int rc = finish(xtarvo_share_diru(&s, &shared, folder, 3600, found.puid, access, 0, 0, "shared by the road"), &s,
                    &shared, "share");
    xtarvo_puid_free(found.puid);
    if (rc)
        return 1;
    char prefix[17];
    snprintf(prefix, sizeof prefix, "%s", fingerprint);
    printf("shared %s with %s (public key SHA-256 %s...)\n", SHOWN(label), SHOWN(user), SHOWN(prefix));
    return 0;
}

#define MAX_OFFERS 8

struct offer {
    char ticket[256];
    unsigned char key[1024];
    size_t key_size;
};

struct offers {
    struct offer list[MAX_OFFERS];
    size_t count;
};

static void take_offer(struct op *op, xtarvo_session *s)
{
    struct offers *offers = op->data;
    const xtarvo_notification_t *n = s->result;
    if (n->type != XTARVO_NOTIFICATION_SHARE || n->state != XTARVO_NOTIFY_NEW || offers->count == MAX_OFFERS ||
        n->ticket_size >= sizeof offers->list[0].ticket || n->u.share.key_size > sizeof offers->list[0].key)
        return;
    struct offer *o = &offers->list[offers->count++];
    memcpy(o->ticket, n->ticket, n->ticket_size);
    o->ticket[n->ticket_size] = '\0';
    memcpy(o->key, n->u.share.key, n->u.share.key_size);
    o->key_size = n->u.share.key_size;
}

static int accept_offers(xtarvo_path *vault)
{
    static struct offers offers;
    struct op op = {take_offer, 0, "", NULL, {NULL, 0}, {0, 0}, &offers};
    xtarvo_session *s = NULL;
    if (finish(xtarvo_get_notifications(&s, &op, 1, 0, 0), &s, &op, "notifications"))
        return 1;
    printf("%zu folder%s offered\n", offers.count, offers.count == 1 ? "" : "s");
    for (size_t i = 0; i < offers.count; ++i) {
        char name[32];
        snprintf(name, sizeof name, i ? "Shared %zu" : "Shared", i + 1);
        struct op accepted = {take_path, 0, "", NULL, {NULL, 0}, {0, 0}, NULL};
        if (finish(xtarvo_accept_shareu(&s, &accepted, vault, offers.list[i].ticket, offers.list[i].key,
                                        offers.list[i].key_size, name),
                   &s, &accepted, "accept share"))
            return 1;
        printf("accepted as %s\n", SHOWN(xtarvo_path_get_fullpath(accepted.path)));
        int rc = list(accepted.path, xtarvo_path_get_fullpath(accepted.path));
        xtarvo_path_free(accepted.path);
        if (rc)
            return 1;
    }
    return 0;
}

/* ----------------------------------------------------------------- road */

/* Opens a new revision of the file: the path names it as its last. */
static int open_revision(xtarvo_path *file, xtarvo_path **revision)
{
    struct op opened = {take_path, 0, "", NULL, {NULL, 0}, {0, 0}, NULL};
    xtarvo_session *s = NULL;
    int rc = finish(xtarvo_new_revision(&s, &opened, file), &s, &opened, "new revision");
    *revision = opened.path;
    return rc;
}

static const char kRevisionTail[] = "one more line for the second revision\n";

static int road(const char *local, const char *folderName, const char *user, xtarvo_path *vault)
{
    if (list(xtarvo_path_root, "the vaults"))
        return 1;
    struct op made = {take_path, 0, "", NULL, {NULL, 0}, {0, 0}, NULL};
    xtarvo_session *s = NULL;
    if (finish(xtarvo_mkdir(&s, &made, vault, folderName), &s, &made, "make folder"))
        return 1;
    xtarvo_path *folder = made.path;
    char label[512];
    snprintf(label, sizeof label, "%s", xtarvo_path_get_fullpath(folder));
    printf("made folder %s\n", SHOWN(label));

    const char *base = strrchr(local, '/') ? strrchr(local, '/') + 1 : local;
    struct op created = {take_path, 0, "", NULL, {NULL, 0}, {0, 0}, NULL};
    xtarvo_path *file = NULL, *first = NULL, *second = NULL;
    int revision = 0, revised = 0;
    int rc = finish(xtarvo_create_file(&s, &created, folder, base), &s, &created, "create file");
    file = created.path;
    /* The data goes into a revision opened for it, which names its parts. */
    if (rc == 0)
        rc = open_revision(file, &first);
    if (rc == 0)
        rc = upload(first, local, NULL, &revision);
    if (rc == 0)
        rc = list(folder, label);
    if (rc == 0)
        rc = download_and_compare(first, revision, local, NULL);
    if (rc == 0)
        rc = open_revision(file, &second);
    if (rc == 0)
        rc = upload(second, local, kRevisionTail, &revised);
    if (rc == 0)
        rc = download_and_compare(second, revised, local, kRevisionTail);
    if (rc == 0)
        rc = share(folder, label, user);
    xtarvo_path_free(second);
    xtarvo_path_free(first);
    xtarvo_path_free(file);
    xtarvo_path_free(folder);
    return rc;
}

/* ----------------------------------------------------------------- main */

int main(int argc, char **argv)
{
    const char *command = "connect";
    const char *storageCa = NULL;
    int i;
    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--host") == 0 && i + 1 < argc)
            host = argv[++i];
        else if (strcmp(argv[i], "--port") == 0 && i + 1 < argc)
            port = argv[++i];
        else if (strcmp(argv[i], "--storage-ca") == 0 && i + 1 < argc)
            storageCa = argv[++i];
        else if (argv[i][0] == '-')
            return usage();
        else
            break;
    }
    if (i < argc)
        command = argv[i++];
    const int args = argc - i;
    const int isRoad = strcmp(command, "road") == 0, isShared = strcmp(command, "shared") == 0;
    if (!((strcmp(command, "connect") == 0 && args == 0) || (isRoad && args == 3) || (isShared && args == 0)))
        return usage();

    guard_terminal();
    if (storageCa)
        xtarvo_set_storage_ca_file(storageCa);
    xtarvo_set_access_code_function(give_access_code, NULL);
    int rc = xtarvo_init(host, port, on_complete);
    if (rc != 0)
        return fail(rc, "connect", "");
    printf("connected to %s:%s\n", SHOWN(host), SHOWN(port));
    int result = 0;
    if (isRoad || isShared) {
        struct login login = {"", NULL, 0};
        result = log_in(&login);
        if (result == 0) {
            result = isRoad ? road(argv[i], argv[i + 1], argv[i + 2], login.vault) : accept_offers(login.vault);
            if (log_out() != 0)
                result = 1;
        }
        xtarvo_path_free(login.vault);
    }
    xtarvo_deinit();
    return result ? 1 : 0;
}
