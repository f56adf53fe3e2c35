// Logs one line at each level through the log library, then shows where the
// lines went and this process's lines in the file (other programs of the
// suite may write to the same file at the same time).
#include <vxlogger.h>

#include <clocale>
#include <cstdio>
#include <fstream>
#include <pthread.h>
#include <string>
#include <unistd.h>

int main()
{
    // Wide text is written in the encoding of the user's locale.
    std::setlocale(LC_ALL, "");

    int verbose = VXLOGGER_VERBOSE;
    vxlogger_set_param(VXLOGGER_PARAM_LEVEL, &verbose);
    static const char *names[] = {"critical", "error", "warning", "notice", "info", "debug", "most verbose"};
    for (int level = VXLOGGER_CRITICAL; level <= VXLOGGER_VERBOSE; ++level)
        vxlogger_log(level, "demo", "a %s line from the demo (level %d)", names[level], level);
    vxlogger_logw(VXLOGGER_NOTICE, "demo", L"a wide line: %ls", L"Gr\u00fc\u00dfe");

    auto path = static_cast<const char *>(vxlogger_get_param(VXLOGGER_PARAM_LOG_PATH));
    if (!path) {
        std::fprintf(stderr, "the log file could not be opened\n");
        return 1;
    }
    std::printf("log file: %s\n", path);
    auto user = static_cast<const char *>(vxlogger_get_param(VXLOGGER_PARAM_USER_PATH));
    std::printf("per-user log file: %s\n", user ? user : "(none: neither XDG_CACHE_HOME nor HOME is set)");

    // This run's lines carry its process and thread ids.
    char ids[64];
    std::snprintf(ids, sizeof ids, "/%05ld/%08lx ", static_cast<long>(getpid()),
                  static_cast<unsigned long>(pthread_self()));
    std::ifstream in(path);
    std::printf("lines of this run:\n");
    int shown = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.find(ids) == std::string::npos)
            continue;
        std::printf("  %s\n", line.c_str());
        ++shown;
    }
    return shown == 9 ? 0 : 1;
}
