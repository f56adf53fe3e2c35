// Logs one line at each level through the log library, then shows where the
// lines went and the last lines of the file.
#include <vxlogger.h>

#include <cstdio>
#include <fstream>
#include <deque>
#include <string>

int main() {
    int verbose = 6;
    vxlogger_set_param(0, &verbose);
    static const char *names[] = {"critical", "error", "warning", "notice", "info", "debug", "most verbose"};
    for (int level = 0; level <= 6; ++level)
        vxlogger_log(level, "demo", "a %s line from the demo (level %d)", names[level], level);
    vxlogger_logw(3, "demo", L"a wide line: %ls", L"Gr\u00fc\u00dfe");

    auto path = static_cast<const char *>(vxlogger_get_param(2));
    if (!path) {
        std::fprintf(stderr, "the log file could not be opened\n");
        return 1;
    }
    std::printf("log file: %s\n", path);
    std::ifstream in(path);
    std::deque<std::string> tail;
    for (std::string line; std::getline(in, line);) {
        tail.push_back(line);
        if (tail.size() > 10) tail.pop_front();
    }
    std::printf("last lines:\n");
    for (auto &l : tail) std::printf("  %s\n", l.c_str());
    return 0;
}
