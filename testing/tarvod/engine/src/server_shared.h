// What every connection of one server shares: the options, the open-file
// locks, the vault book, the TLS credentials and the log.
#pragma once

#include <gnutls/gnutls.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tarvod/server.h"
#include "tarvod/vaults.h"

namespace tarvod {

struct Server::Shared {
    Options options;
    std::mutex mutex;
    std::set<std::string> openFiles;  // "user\0path" of every open file
    std::vector<std::thread> threads;
    std::set<int> sockets;
    gnutls_certificate_credentials_t credentials = nullptr;
    unsigned nextConnection = 1;
    std::unique_ptr<VaultBook> vaults;
    Control control;

    void log(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        if (options.quiet)
            return;
        char when[16];
        const std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        std::strftime(when, sizeof when, "%H:%M:%S", &tm);
        char text[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        std::fprintf(stderr, "%s tarvod %s\n", when, text);
    }
};

}  // namespace tarvod
