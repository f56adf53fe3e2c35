// tarvo-list: signs in to Tarvo Storage with the key and lists the vaults.
//
//   tarvo-list --host NAME --port N [--address ADDR] [--plain]
//              [--key IP:HOST:PORT] [--timeout MS]
//
// The access code comes from TARVO_LIST_CODE, else from the first line of
// standard input. Without --key the key is searched in the smart-card
// readers. Prints one line per vault ("d NAME" for a folder, "f NAME SIZE"
// for a file); on failure "error: CODE TEXT" on standard error and exit 1.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iostream>
#include <string>
#include <vector>

#include "tarvo.h"
#include "vxtoken.h"

namespace {

std::string accessCode;

int giveCode(int, char *buffer, int *length, void *)
{
    if (accessCode.size() > 256)
        return 0;
    memcpy(buffer, accessCode.data(), accessCode.size());
    *length = static_cast<int>(accessCode.size());
    return 1;
}

void onRemoval(const void *)
{
    fprintf(stderr, "The key was removed.\n");
}

int fail(int code)
{
    const char *text = tarvo_get_last_error();
    fprintf(stderr, "error: %d %s\n", code, text ? text : "");
    return 1;
}

int usage()
{
    fprintf(stderr, "usage: tarvo-list --host NAME --port N [--address ADDR] [--plain] [--key IP:HOST:PORT] "
                    "[--timeout MS]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string host, port, address, key;
    bool tls = true;
    unsigned timeout = 10000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--plain")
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
    if (host.empty() || port.empty())
        return usage();
    if (const char *code = getenv("TARVO_LIST_CODE"))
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
    if (rc == 0) {
        for (const tarvo_DirInfo &v : vaults) {
            if (v.type == 1)
                printf("d %s\n", v.name.c_str());
            else
                printf("f %s %llu\n", v.name.c_str(), static_cast<unsigned long long>(v.size));
        }
    }
    const int result = rc == 0 ? 0 : fail(rc);
    explicit_bzero(accessCode.data(), accessCode.size());
    if (tarvo_connected())
        tarvo_close();
    tarvo_cleanup();
    vxtoken_freeTokenInfo(info);
    return result;
}
