/* xtarvo-client: a command-line client of the Xtarvo service built only on
 * the shared storage library's installed interface (its headers and
 * pkg-config file).
 *
 *   xtarvo-client [--host NAME] [--port N] [COMMAND]
 *
 *   connect      connects, agrees on the protocol and disconnects (default)
 *
 * On failure "error: CODE NAME: TEXT" goes to standard error and the exit
 * status is 1; a usage error exits with 2. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <xtarvo.h>

static const char *host = "localhost";
static const char *port = "26003";

/* The completion callback: every operation of the library ends here, on the
 * library's agent thread. This client waits for each session instead, so
 * there is nothing to do. */
static void on_complete(xtarvo_session *session) { (void)session; }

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
    case XTARVO_E_PARAMS:
        return "bad parameters";
    case XTARVO_E_AUTH:
        return "authentication refused or cancelled";
    case XTARVO_E_INTERNAL:
        return "internal or protocol failure";
    case XTARVO_E_TIMEOUT:
        return "the server did not answer in time";
    case XTARVO_E_REPLY:
        return "the server's reply could not be understood";
    case XTARVO_E_CONNECTION:
        return "the connection to the server failed or was dropped";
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

static int fail(int code, const char *what)
{
    fprintf(stderr, "error: %d %s: %s\n", code, code_text(code), what);
    return 1;
}

static int usage(void)
{
    fprintf(stderr, "usage: xtarvo-client [--host NAME] [--port N] [connect]\n");
    return 2;
}

int main(int argc, char **argv)
{
    const char *command = "connect";
    int i;
    for (i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--host") == 0 && i + 1 < argc)
            host = argv[++i];
        else if (strcmp(argv[i], "--port") == 0 && i + 1 < argc)
            port = argv[++i];
        else if (argv[i][0] == '-')
            return usage();
        else
            break;
    }
    if (i < argc)
        command = argv[i++];
    if (strcmp(command, "connect") != 0 || i != argc)
        return usage();

    int rc = xtarvo_init(host, port, on_complete);
    if (rc != 0)
        return fail(rc, "xtarvo_init");
    printf("connected to %s:%s\n", host, port);
    xtarvo_deinit();
    return 0;
}
