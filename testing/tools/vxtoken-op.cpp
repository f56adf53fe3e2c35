// vxtoken-op: operations with the VadiDI front end from a terminal, through
// the token library's exported interface.
//
//   vxtoken-op auth TICKET [options]
//       Authenticates the service ticket with the key; prints the ticket the
//       key holds afterwards (the service's new ticket) on standard output.
//   vxtoken-op op NAME [--param HEX] [options]
//       Runs the named operation (changepassword, setuprecovery, ...).
//   vxtoken-op get-user-data NAME [--out FILE] [options]
//       Reads the user-data record NAME; standard output unless --out.
//   vxtoken-op set-user-data NAME FILE [options]
//       Stores the content of FILE as the user-data record NAME.
//
// Options:
//   --key TEXT          use this key ("PCSC:<reader>" or "IP:<host>:<port>")
//                       when the library asks for one; otherwise the first key
//                       found in a reader or on the network is used
//   --code-stdin        access codes are read from standard input without a
//                       prompt (for scripts)
//   --yes               confirm the operation without asking
//   --search-timeout MS how long to look for a key (default 30000)
//
// The front end is the host in VEXLOR_VADIDI, or the built-in one; TLS unless
// the setting useSsl says "no". Questions are asked on standard error and
// answered by lines of standard input, in order. Exit status: 0 when the operation ended with 200, 1 for any
// other status (printed as "status N: text"), 2 for a usage error.
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <platform/hex.h>

#include "vxtoken.h"

namespace {

struct Options {
    std::string key;
    bool codeStdin = false;
    bool yes = false;
    long searchTimeout = 30000;
};

Options options;

int usage(const char *why)
{
    if (why)
        fprintf(stderr, "vxtoken-op: %s\n", why);
    fprintf(stderr,
            "usage: vxtoken-op auth TICKET [options]\n"
            "       vxtoken-op op NAME [--param HEX] [options]\n"
            "       vxtoken-op get-user-data NAME [--out FILE] [options]\n"
            "       vxtoken-op set-user-data NAME FILE [options]\n"
            "options: --key PCSC:<reader>|IP:<host>:<port>  --code-stdin  --yes  --search-timeout MS\n");
    return 2;
}

// A line of text without its line end; false at the end of the input.
bool readLine(FILE *from, std::string &line)
{
    line.clear();
    int c;
    while ((c = fgetc(from)) != EOF && c != '\n')
        line.push_back(static_cast<char>(c));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return c != EOF || !line.empty();
}

void wipe(std::string &text)
{
    if (!text.empty())
        explicit_bzero(text.data(), text.size());
    text.clear();
}

// An access code: the next line of standard input, typed without echo when
// standard input is a terminal; with --code-stdin read without a prompt.
bool askCode(const char *prompt, std::string &code)
{
    if (options.codeStdin)
        return readLine(stdin, code);
    FILE *in = stdin;
    int fd = fileno(in);
    fprintf(stderr, "%s", prompt);
    fflush(stderr);
    struct termios saved;
    bool hidden = isatty(fd) && tcgetattr(fd, &saved) == 0;
    if (hidden) {
        struct termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        hidden = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    }
    bool got = readLine(in, code);
    if (hidden) {
        tcsetattr(fd, TCSAFLUSH, &saved);
        fprintf(stderr, "\n");
    }
    return got;
}

bool askYesNo(const std::string &question)
{
    if (options.yes)
        return true;
    fprintf(stderr, "%s [y/N] ", question.c_str());
    fflush(stderr);
    std::string answer;
    if (!readLine(stdin, answer))
        return false;
    return answer == "y" || answer == "Y" || answer == "yes";
}

// Event 1: the key named with --key, else the first one found.
int chooseKey(VXTokenContext ctx)
{
    if (!options.key.empty()) {
        TokenInfo *info = vxtoken_tokenInfoFromString(options.key.c_str());
        int set = info ? vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_INFO, info) : -1;
        vxtoken_freeTokenInfo(info);
        if (set != 0) {
            fprintf(stderr, "vxtoken-op: the key %s cannot be opened\n", options.key.c_str());
            return 0;
        }
        return 1;
    }
    bool replacing = vxtoken_getParam(ctx, VXTOKEN_PARAM_TOKEN_REPLACE) != 0;
    fprintf(stderr, replacing ? "Insert the next key...\n" : "Insert your key...\n");
    void *search = vxtoken_initSearch();
    if (!search)
        return 0;
    TokenInfo *found = vxtoken_findNextToken(search, options.searchTimeout);
    int answer = -1;  // no key in time
    if (found) {
        char *text = vxtoken_tokenInfoToString(found);
        fprintf(stderr, "Using the key %s\n", text ? text : "?");
        vxtoken_freeBuffer(text);
        answer = vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_INFO, found) == 0 ? 1 : 0;
    }
    vxtoken_destroySearch(search);
    return answer;
}

int onEvent(VXTokenContext ctx, VXTokenEvent_t event)
{
    switch (event) {
    case VXTOKEN_EVENT_SELECT_TOKEN:
        return chooseKey(ctx);
    case VXTOKEN_EVENT_CONFIRM_SESSION: {
        char *description = reinterpret_cast<char *>(vxtoken_getParam(ctx, VXTOKEN_PARAM_OPERATION_DESCRIPTION));
        std::string question = std::string("Confirm: ") + (description ? description : "operation") + "?";
        vxtoken_freeBuffer(description);
        return askYesNo(question) ? 1 : 0;
    }
    case VXTOKEN_EVENT_ENTER_PASSWORD:
    case VXTOKEN_EVENT_NEW_PASSWORD:
    case VXTOKEN_EVENT_ENTER_RECOVERY_PASSWORD:
    case VXTOKEN_EVENT_NEW_RECOVERY_PASSWORD: {
        static const char *const prompts[] = {
            "Access code: ", "New access code: ", "Recovery code: ", "New recovery code: "};
        std::string code;
        if (!askCode(prompts[event - VXTOKEN_EVENT_ENTER_PASSWORD], code))
            return 0;
        int set = vxtoken_setParam(ctx, VXTOKEN_PARAM_PASSWORD, code.c_str());
        wipe(code);
        return set == 0 ? 1 : 0;
    }
    case VXTOKEN_EVENT_CONFIRMATION_SHOWN:
        fprintf(stderr, "Confirm on the key's display...\n");
        return 1;
    case VXTOKEN_EVENT_CONFIRMATION_HIDDEN:
        fprintf(stderr, "Done on the key.\n");
        return 1;
    default:
        return 1;
    }
}

// Prints the outcome; true for 200.
bool report(const VXTokenResult &result)
{
    fprintf(stderr, "status %d: %s\n", result.status, result.message ? result.message : "");
    if (result.sessionKey)
        fprintf(stderr, "session key: %zu bytes\n", result.sessionKeyLength);
    return result.status == 200;
}

bool parseHex(const char *text, std::vector<unsigned char> &out)
{
    return halvane::hex::decodeTo(text, out) == halvane::hex::Error::None;
}

bool readWholeFile(const char *path, std::vector<unsigned char> &out)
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

bool writeAll(FILE *to, const void *data, size_t length)
{
    return length == 0 || fwrite(data, 1, length, to) == length;
}

// The user-data commands: open the session, one request, close it.
int userData(VXTokenContext ctx, const char *name, const char *inFile, const char *outFile)
{
    std::vector<unsigned char> record;
    if (inFile && !readWholeFile(inFile, record)) {
        fprintf(stderr, "vxtoken-op: cannot read %s: %s\n", inFile, strerror(errno));
        return 1;
    }
    VXTokenResult open = vxtoken_userCommands(ctx, nullptr);
    bool opened = report(open);
    vxtoken_freeResult(open);
    if (!opened)
        return 1;

    int status = 1;
    if (inFile) {
        VXTokenResult set = vxtoken_setUserData(ctx, name, strlen(name), record.data(), record.size());
        status = report(set) ? 0 : 1;
        vxtoken_freeResult(set);
    } else {
        void *data = nullptr;
        size_t length = 0;
        VXTokenResult got = vxtoken_getUserData(ctx, name, strlen(name), &data, &length);
        if (report(got)) {
            FILE *to = outFile ? fopen(outFile, "wb") : stdout;
            if (to && writeAll(to, data, length) && (to == stdout ? fflush(to) == 0 : fclose(to) == 0)) {
                status = 0;
            } else {
                fprintf(stderr, "vxtoken-op: cannot write the record: %s\n", strerror(errno));
                if (to && to != stdout)
                    fclose(to);
            }
        }
        vxtoken_freeBuffer(data);
        vxtoken_freeResult(got);
    }
    vxtoken_endContextSession(ctx);
    return status;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        return usage(nullptr);
    const std::string command = argv[1];
    std::vector<const char *> positional;
    std::vector<unsigned char> param;
    bool haveParam = false;
    const char *outFile = nullptr;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char *what) -> const char * {
            if (i + 1 >= argc) {
                usage((arg + " needs " + what).c_str());
                exit(2);
            }
            return argv[++i];
        };
        if (arg == "--key") {
            options.key = value("a key");
        } else if (arg == "--code-stdin") {
            options.codeStdin = true;
        } else if (arg == "--yes") {
            options.yes = true;
        } else if (arg == "--search-timeout") {
            char *end = nullptr;
            const char *text = value("milliseconds");
            options.searchTimeout = strtol(text, &end, 10);
            if (*end != '\0' || options.searchTimeout < 0)
                return usage("--search-timeout takes milliseconds");
        } else if (arg == "--param" && command == "op") {
            if (!parseHex(value("hex digits"), param))
                return usage("--param takes an even number of hex digits");
            haveParam = true;
        } else if (arg == "--out" && command == "get-user-data") {
            outFile = value("a file");
        } else if (arg.rfind("--", 0) == 0) {
            return usage(("unknown option " + arg).c_str());
        } else {
            positional.push_back(argv[i]);
        }
    }
    if (!options.key.empty()) {
        TokenInfo *check = vxtoken_tokenInfoFromString(options.key.c_str());
        if (!check)
            return usage("--key takes PCSC:<reader> or IP:<host>:<port>");
        vxtoken_freeTokenInfo(check);
    }

    size_t wanted = command == "set-user-data" ? 2 : 1;
    if (positional.size() != wanted)
        return usage("wrong number of arguments");

    VXTokenContext ctx = vxtoken_getContext();
    if (!ctx.data) {
        fprintf(stderr, "vxtoken-op: out of memory\n");
        return 1;
    }
    vxtoken_setContextCallback(ctx, onEvent);
    // Picking the key is not agreeing to the service: always ask (or --yes).
    int autoConfirm = 0;
    vxtoken_setParam(ctx, VXTOKEN_PARAM_AUTO_CONFIRM, &autoConfirm);

    int status;
    if (command == "auth") {
        VXTokenResult result = vxtoken_transferTicket(ctx, positional[0], nullptr);
        status = report(result) ? 0 : 1;
        if (status == 0 && result.ticket)
            printf("%s\n", result.ticket);
        vxtoken_freeResult(result);
    } else if (command == "op") {
        VXTokenResult result = haveParam
            ? vxtoken_vadidiOperationWithParam(ctx, positional[0], param.data(), param.size(), nullptr)
            : vxtoken_vadidiOperation(ctx, positional[0], nullptr);
        status = report(result) ? 0 : 1;
        vxtoken_freeResult(result);
    } else if (command == "get-user-data") {
        status = userData(ctx, positional[0], nullptr, outFile);
    } else if (command == "set-user-data") {
        status = userData(ctx, positional[0], positional[1], nullptr);
    } else {
        vxtoken_releaseContext(ctx);
        return usage(("unknown command " + command).c_str());
    }
    vxtoken_releaseContext(ctx);
    fflush(stdout);
    return status;
}
