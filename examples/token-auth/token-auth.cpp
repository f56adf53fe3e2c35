// token-auth: how a program signs a user in to a service with the token
// library (libvxtoken).
//
//   token-auth TICKET [--key PCSC:<reader>|IP:<host>:<port>] [--yes]
//                     [--get NAME [--out FILE]] [--set NAME --in FILE]
//
// The service hands the program a ticket; the library carries it to the
// user's key and through the VadiDI front end, and the key ends up holding a
// new ticket of the same service, which the program hands back to the
// service. Afterwards the program may read or write one user-data record
// that the front end keeps for the key's user.
//
// The access code is known before the operation starts (a program that has
// its own way of asking for it, or a script): it is handed to the library as
// context parameter 7, the stored access code, so the library never has to
// raise the "enter your code" event. It is read from the first line of
// standard input, or from the environment variable TOKEN_AUTH_CODE when that
// is set; never from the command line, where every user of the machine can
// read it. Every copy is wiped as soon as it is no longer needed.
//
// Output (standard output), one "name: value" line each:
//   status: <the result's status>    200 when the ticket was authenticated
//   message: <the result's text>
//   ticket: <the new ticket>          only after a successful authentication
// then, for --get without --out, the record's bytes.
//
// Exit status: 0 when everything ended with 200, 1 otherwise, 2 for a usage
// error. The front end is the host named by VEXLOR_VADIDI (or the library's
// built-in one), over TLS unless ~/.vxtokenrc says "useSsl=no".
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "platform/secret_bytes.h"
#include "platform/secret_text.h"
#include "vxtoken.h"

namespace {

// What the command line asked for.
struct Request {
    const char *ticket = nullptr;
    const char *key = nullptr;      // TokenInfo text form, or NULL: search
    bool yes = false;               // confirm the service without asking
    const char *getName = nullptr;  // record to read
    const char *outFile = nullptr;
    const char *setName = nullptr;  // record to write
    const char *inFile = nullptr;
};

Request request;

int usage(const char *why)
{
    if (why)
        fprintf(stderr, "token-auth: %s\n", why);
    fprintf(stderr,
            "usage: token-auth TICKET [--key PCSC:<reader>|IP:<host>:<port>] [--yes]\n"
            "                  [--get NAME [--out FILE]] [--set NAME --in FILE]\n"
            "The access code is the first line of standard input, or TOKEN_AUTH_CODE.\n");
    return 2;
}

// ---------------------------------------------------------------- the code

// One line of standard input without its line end; false at the end of the
// input before anything was read.
template <class Line> bool readLine(Line &line)
{
    line.clear();
    int c;
    while ((c = getchar()) != EOF && c != '\n')
        line.push_back(static_cast<typename Line::value_type>(c));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return c != EOF || !line.empty();
}

// The access code from TOKEN_AUTH_CODE or from standard input, into a text
// that is wiped when it goes, so the code does not stay behind in freed
// memory. The environment's copy is wiped in place (it is also what
// /proc/PID/environ shows) and the variable removed, so programs this one
// might start never see it.
bool readAccessCode(halvane::SecretText &code)
{
    if (char *fromEnvironment = getenv("TOKEN_AUTH_CODE")) {
        bool held = code.assign(fromEnvironment);
        explicit_bzero(fromEnvironment, strlen(fromEnvironment));
        unsetenv("TOKEN_AUTH_CODE");
        return held;
    }
    halvane::SecretBytes line;
    if (!readLine(line))
        return false;
    return line.empty() ? code.assign("") : code.assign(reinterpret_cast<const char *>(line.data()), line.size());
}

// ------------------------------------------------------- the context's events

// The library asks its caller every question through one callback on the
// context, on the thread that runs the operation. The answer is the return
// value: nonzero for "done", 0 for "declined" (the operation ends with 603),
// -1 for "no answer in time" (605).
int onEvent(VXTokenContext ctx, VXTokenEvent_t event)
{
    switch (event) {
    case VXTOKEN_EVENT_SELECT_TOKEN: {
        // Which key to use: the one named on the command line, else the first
        // one that shows up in a reader or on the network. The answer is a
        // TokenInfo handed in as parameter 3; the library opens it.
        TokenInfo *info = nullptr;
        void *search = nullptr;
        if (request.key) {
            info = vxtoken_tokenInfoFromString(request.key);
        } else {
            fprintf(stderr, "Insert your key...\n");
            search = vxtoken_initSearch();
            info = search ? vxtoken_findNextToken(search, 30000) : nullptr;
        }
        int answer = info && vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_INFO, info) == 0 ? 1 : 0;
        if (!info && search)
            answer = -1;  // nothing was inserted in time
        if (request.key)
            vxtoken_freeTokenInfo(info);  // ours; a search result belongs to the search
        if (search)
            vxtoken_destroySearch(search);
        return answer;
    }
    case VXTOKEN_EVENT_CONFIRM_SESSION: {
        // A key without a display of its own: the user agrees to signing in to
        // the service here. Parameter 9 is the question to show (a copy that
        // we free).
        char *description = reinterpret_cast<char *>(vxtoken_getParam(ctx, VXTOKEN_PARAM_OPERATION_DESCRIPTION));
        fprintf(stderr, "%s?%s\n", description ? description : "Sign in", request.yes ? " yes" : " [y/N]");
        vxtoken_freeBuffer(description);
        if (request.yes)
            return 1;
        std::string answer;
        return readLine(answer) && (answer == "y" || answer == "yes") ? 1 : 0;
    }
    case VXTOKEN_EVENT_CONFIRMATION_SHOWN:
        fprintf(stderr, "Confirm on the key's display...\n");
        return 1;
    case VXTOKEN_EVENT_CONFIRMATION_HIDDEN:
        return 1;
    case VXTOKEN_EVENT_ENTER_PASSWORD:
    case VXTOKEN_EVENT_NEW_PASSWORD:
    case VXTOKEN_EVENT_ENTER_RECOVERY_PASSWORD:
    case VXTOKEN_EVENT_NEW_RECOVERY_PASSWORD:
        // The code was handed in advance (parameter 7), so these come only
        // when it is missing or a new one is wanted; this program has no
        // other way to ask, so it declines.
        fprintf(stderr, "token-auth: the library asked for a code this program was not given\n");
        return 0;
    case VXTOKEN_EVENT_OPERATION_FAILED:
    default:
        return 1;
    }
}

// ------------------------------------------------------------------ results

// Prints a result's status and text; true for 200. The result's buffers are
// the caller's and are released with vxtoken_freeResult.
bool printResult(const VXTokenResult &result)
{
    printf("status: %d\n", result.status);
    printf("message: %s\n", result.message ? result.message : "");
    return result.status == 200;
}

bool readFile(const char *path, std::vector<unsigned char> &out)
{
    FILE *f = fopen(path, "rb");
    if (!f)
        return false;
    unsigned char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0)
        out.insert(out.end(), chunk, chunk + n);
    bool ok = !ferror(f);
    fclose(f);
    return ok;
}

bool writeFile(const char *path, const void *data, size_t length)
{
    FILE *f = fopen(path, "wb");
    if (!f)
        return false;
    bool ok = (length == 0 || fwrite(data, 1, length, f) == length);
    return fclose(f) == 0 && ok;
}

// ------------------------------------------------------------ user data

// Reads or writes one record. User data lives in a user-commands session:
// vxtoken_userCommands opens it (proving the access code, which the library
// takes from parameter 7 again), the record calls run in it, and
// vxtoken_endContextSession closes it.
bool userData(VXTokenContext ctx)
{
    std::vector<unsigned char> record;
    if (request.setName && !readFile(request.inFile, record)) {
        fprintf(stderr, "token-auth: cannot read %s: %s\n", request.inFile, strerror(errno));
        return false;
    }

    VXTokenResult open = vxtoken_userCommands(ctx, nullptr);
    bool ok = printResult(open);
    vxtoken_freeResult(open);
    if (!ok)
        return false;

    if (request.setName) {
        VXTokenResult set =
            vxtoken_setUserData(ctx, request.setName, strlen(request.setName), record.data(), record.size());
        ok = printResult(set);
        vxtoken_freeResult(set);
    }
    if (ok && request.getName) {
        // With *data NULL the library allocates a buffer of the record's size;
        // it is freed with vxtoken_freeBuffer.
        void *data = nullptr;
        size_t length = 0;
        VXTokenResult got = vxtoken_getUserData(ctx, request.getName, strlen(request.getName), &data, &length);
        ok = printResult(got);
        if (ok) {
            if (request.outFile) {
                ok = writeFile(request.outFile, data, length);
                if (!ok)
                    fprintf(stderr, "token-auth: cannot write %s: %s\n", request.outFile, strerror(errno));
            } else {
                ok = length == 0 || fwrite(data, 1, length, stdout) == length;
            }
        }
        vxtoken_freeBuffer(data);
        vxtoken_freeResult(got);
    }
    vxtoken_endContextSession(ctx);
    return ok;
}

// -------------------------------------------------------------- arguments

bool parseArguments(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--key") {
            if (!(request.key = value()))
                return false;
        } else if (arg == "--yes") {
            request.yes = true;
        } else if (arg == "--get") {
            if (!(request.getName = value()))
                return false;
        } else if (arg == "--out") {
            if (!(request.outFile = value()))
                return false;
        } else if (arg == "--set") {
            if (!(request.setName = value()))
                return false;
        } else if (arg == "--in") {
            if (!(request.inFile = value()))
                return false;
        } else if (arg.rfind("--", 0) == 0 || request.ticket) {
            return false;
        } else {
            request.ticket = argv[i];
        }
    }
    return request.ticket && !request.setName == !request.inFile && (!request.outFile || request.getName);
}

}  // namespace

int main(int argc, char **argv)
{
    if (!parseArguments(argc, argv))
        return usage("bad arguments");
    if (request.key) {
        TokenInfo *check = vxtoken_tokenInfoFromString(request.key);
        if (!check)
            return usage("--key takes PCSC:<reader> or IP:<host>:<port>");
        vxtoken_freeTokenInfo(check);
    }

    halvane::SecretText code;
    if (!readAccessCode(code)) {
        fprintf(stderr, "token-auth: no access code on standard input or in TOKEN_AUTH_CODE\n");
        return 2;
    }

    // A context is the caller's handle: the key, the front-end session and
    // the settings of the next operation. It is passed by value and released
    // once at the end.
    VXTokenContext ctx = vxtoken_getContext();
    if (!ctx.data) {
        fprintf(stderr, "token-auth: out of memory\n");
        return 1;
    }
    vxtoken_setContextCallback(ctx, onEvent);
    // Opening a key is not agreeing to sign in: ask (event 2) every time.
    int autoConfirm = 0;
    vxtoken_setParam(ctx, VXTOKEN_PARAM_AUTO_CONFIRM, &autoConfirm);

    // The access code, in advance. The library keeps its own copy (wiped when
    // replaced or cleared), so ours goes at once.
    int stored = vxtoken_setParam(ctx, VXTOKEN_PARAM_STORED_PASSWORD, code.get());
    code.clear();
    if (stored != 0) {
        fprintf(stderr, "token-auth: the library did not take the access code\n");
        vxtoken_releaseContext(ctx);
        return 1;
    }

    // The sign-in itself: operation "auth" for the ticket. The call blocks
    // until the front end has answered; questions arrive through onEvent.
    VXTokenResult result = vxtoken_transferTicket(ctx, request.ticket, nullptr);
    bool ok = printResult(result);
    // On success the result's ticket is the new one the key holds now: the
    // proof of sign-in that goes back to the service.
    if (ok && result.ticket)
        printf("ticket: %s\n", result.ticket);
    // The session key the front end may have sent is wiped by the free call.
    vxtoken_freeResult(result);

    if (ok && (request.getName || request.setName))
        ok = userData(ctx);

    // Done with the code: clearing parameter 7 wipes the library's copy too.
    vxtoken_setParam(ctx, VXTOKEN_PARAM_STORED_PASSWORD, nullptr);
    vxtoken_releaseContext(ctx);
    fflush(stdout);
    return ok ? 0 : 1;
}
