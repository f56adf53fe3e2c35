// tarvo-client: signs in to Tarvo Storage with the key and works with the
// stored files.
//
//   tarvo-client --host NAME --port N [--address ADDR] [--plain]
//                [--key IP:HOST:PORT] [--timeout MS] [COMMAND ARGUMENTS]
//
//   vaults              the vaults, one per line (the default command)
//   ls PATH             a folder: "d NAME" for a folder, "f NAME SIZE" for a file
//   mkdir PATH          makes a folder
//   put LOCAL PATH      stores a local file (an existing one is replaced)
//   get PATH LOCAL      reads a stored file into a local file
//   mv FROM TO          renames or moves a file or a folder
//   rm [-r] PATH        removes a file, or a folder (with its content: -r)
//   history VAULT       the vault's history: "TIME OPERATION PATH SIZE"
//
// The access code comes from TARVO_CLIENT_CODE, else from the first line of
// standard input. On failure "error: CODE TEXT" goes to standard error and
// the exit status is 1; a usage error exits with 2.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tarvo.h"
#include "vxtoken.h"

namespace {

// Files are sent and read in pieces of this many bytes (whole cipher
// blocks), so a large file never sits in memory as a whole.
constexpr size_t kPiece = 1u << 20;

std::string accessCode;

int giveCode(int, char *buffer, int *length, void *)
{
    if (accessCode.size() > 256)
        return 0;
    memcpy(buffer, accessCode.data(), accessCode.size());
    *length = static_cast<int>(accessCode.size());
    return 1;
}

void onRemoval(const void *) { fprintf(stderr, "The key was removed.\n"); }

int fail(int code)
{
    const char *text = tarvo_get_last_error();
    fprintf(stderr, "error: %d %s\n", code, text ? text : "");
    return 1;
}

int usage()
{
    fprintf(stderr,
            "usage: tarvo-client --host NAME --port N [--address ADDR] [--plain] [--key IP:HOST:PORT]\n"
            "                    [--timeout MS] [COMMAND ARGUMENTS]\n"
            "commands: vaults | ls PATH | mkdir PATH | put LOCAL PATH | get PATH LOCAL | mv FROM TO |\n"
            "          rm [-r] PATH | history VAULT\n");
    return 2;
}

void printEntries(const std::vector<tarvo_DirInfo> &entries)
{
    for (const tarvo_DirInfo &e : entries) {
        if (e.type == 1)
            printf("d %s\n", e.name.c_str());
        else
            printf("f %s %llu\n", e.name.c_str(), static_cast<unsigned long long>(e.size));
    }
}

const char *operationName(int operation)
{
    static const char *const names[] = {"login", "create", "mkdir", "read", "write", "append", "rm", "move"};
    return operation >= 0 && operation < 8 ? names[operation] : "unknown";
}

// Stores a local file: small files in one request, larger ones through an
// open file, whole blocks stored piece by piece and an unaligned tail
// appended at the end.
int put(const std::string &local, const std::string &path)
{
    std::ifstream in(local, std::ios::binary);
    if (!in) {
        fprintf(stderr, "error: cannot read %s\n", local.c_str());
        return -1000;
    }
    in.seekg(0, std::ios::end);
    const auto size = static_cast<size_t>(in.tellg());
    in.seekg(0);
    std::vector<uint8_t> piece(std::min(size, kPiece));
    if (size <= kPiece) {
        if (size && !in.read(reinterpret_cast<char *>(piece.data()), static_cast<std::streamsize>(size))) {
            fprintf(stderr, "error: cannot read %s\n", local.c_str());
            return -1000;
        }
        return tarvo_createfile(path, piece.data(), size, true);
    }
    tarvo_FileInfo info;
    const bool exists = tarvo_getfileinfo(path, &info) == 0;
    int rc = tarvo_openfile(path, exists ? TARVO_MODE_OVERWRITE : TARVO_MODE_CREATE, false);
    if (rc != 0)
        return rc;
    const size_t aligned = size - size % 16;
    size_t done = 0;
    while (rc == 0 && done < size) {
        const size_t n = done < aligned ? std::min(kPiece, aligned - done) : size - done;
        if (!in.read(reinterpret_cast<char *>(piece.data()), static_cast<std::streamsize>(n))) {
            fprintf(stderr, "error: cannot read %s\n", local.c_str());
            rc = -1000;
            break;
        }
        rc = done < aligned ? tarvo_store(path, piece.data(), n, done + n == aligned)
                            : tarvo_append(path, piece.data(), n);
        done += n;
    }
    const int closed = tarvo_closefile(path);
    return rc != 0 ? rc : closed;
}

// Reads a stored file piece by piece into a local file, with the file open
// so its key is unwrapped once.
int get(const std::string &path, const std::string &local)
{
    tarvo_FileInfo info;
    int rc = tarvo_getfileinfo(path, &info);
    if (rc != 0)
        return rc;
    std::ofstream out(local, std::ios::binary | std::ios::trunc);
    if (!out) {
        fprintf(stderr, "error: cannot write %s\n", local.c_str());
        return -1000;
    }
    if ((rc = tarvo_openfile(path, TARVO_MODE_NORMAL, false)) != 0)
        return rc;
    std::string piece;
    for (size_t offset = 0; rc >= 0 && offset < info.size;) {
        piece.clear();
        rc = tarvo_read(path, &piece, kPiece, offset);
        if (rc < 0)
            break;
        if (piece.empty()) {
            fprintf(stderr, "error: the stored file ends before its size\n");
            rc = -1000;
            break;
        }
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        offset += piece.size();
    }
    const int closed = tarvo_closefile(path);
    if (rc >= 0 && !out.flush()) {
        fprintf(stderr, "error: cannot write %s\n", local.c_str());
        rc = -1000;
    }
    return rc < 0 ? rc : closed;
}

int run(const std::vector<std::string> &command, const std::vector<tarvo_DirInfo> &vaults)
{
    const std::string verb = command.empty() ? "vaults" : command[0];
    const size_t args = command.empty() ? 0 : command.size() - 1;
    if (verb == "vaults" && args == 0) {
        printEntries(vaults);
        return 0;
    }
    if (verb == "ls" && args == 1) {
        std::vector<tarvo_DirInfo> entries;
        const int rc = tarvo_getdir(command[1], &entries);
        if (rc == 0)
            printEntries(entries);
        return rc;
    }
    if (verb == "mkdir" && args == 1)
        return tarvo_mkdir(command[1]);
    if (verb == "put" && args == 2)
        return put(command[1], command[2]);
    if (verb == "get" && args == 2)
        return get(command[1], command[2]);
    if (verb == "mv" && args == 2)
        return tarvo_rename(command[1], command[2]);
    if (verb == "rm" && args == 1)
        return tarvo_rm(command[1], false);
    if (verb == "rm" && args == 2 && command[1] == "-r")
        return tarvo_rm(command[2], true);
    if (verb == "history" && args == 1) {
        std::vector<tarvo_HistoryRecord> records;
        const int rc = tarvo_getevaulthistory(command[1], &records, 0, 0);
        if (rc == 0) {
            for (const tarvo_HistoryRecord &r : records)
                printf("%lld %s %s %lld\n", static_cast<long long>(r.time), operationName(r.operation), r.path.c_str(),
                       static_cast<long long>(r.size));
        }
        return rc;
    }
    return 1000;
}

bool knownCommand(const std::vector<std::string> &command)
{
    if (command.empty())
        return true;
    const std::string &verb = command[0];
    const size_t args = command.size() - 1;
    return (verb == "vaults" && args == 0) || ((verb == "ls" || verb == "mkdir" || verb == "history") && args == 1) ||
        ((verb == "put" || verb == "get" || verb == "mv") && args == 2) ||
        (verb == "rm" && (args == 1 || (args == 2 && command[1] == "-r")));
}

}  // namespace

int main(int argc, char **argv)
{
    std::string host, port, address, key;
    bool tls = true;
    unsigned timeout = 10000;
    std::vector<std::string> command;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (!command.empty() || (a.rfind("--", 0) != 0))
            command.push_back(a);
        else if (a == "--plain")
            tls = false;
        else if (a == "--host" && hasValue)
            host = argv[++i];
        else if (a == "--port" && hasValue)
            port = argv[++i];
        else if (a == "--address" && hasValue)
            address = argv[++i];
        else if (a == "--key" && hasValue)
            key = argv[++i];
        else if (a == "--timeout" && hasValue)
            timeout = static_cast<unsigned>(strtoul(argv[++i], nullptr, 10));
        else
            return usage();
    }
    if (host.empty() || port.empty() || !knownCommand(command))
        return usage();
    if (const char *code = getenv("TARVO_CLIENT_CODE"))
        accessCode = code;
    else
        std::getline(std::cin, accessCode);

    TokenInfo *info = nullptr;
    if (!key.empty() && !(info = vxtoken_tokenInfoFromString(key.c_str()))) {
        fprintf(stderr, "error: not a key: %s\n", key.c_str());
        return 2;
    }
    int rc = tarvo_inittarvo(tls);
    if (rc == 0)
        rc = tarvo_connect(host.c_str(), port.c_str(), address.empty() ? nullptr : address.c_str());
    std::vector<tarvo_DirInfo> vaults;
    if (rc == 0) {
        tarvo_set_password_function(giveCode, nullptr);
        rc = tarvo_auth(&vaults, timeout, onRemoval, nullptr, info);
    }
    explicit_bzero(accessCode.data(), accessCode.size());
    if (rc == 0)
        rc = run(command, vaults);
    // Local file errors were reported where they happened.
    const int result = rc >= 0 ? 0 : rc == -1000 ? 1 : fail(rc);
    if (tarvo_connected())
        tarvo_close();
    tarvo_cleanup();
    vxtoken_freeTokenInfo(info);
    return result;
}
