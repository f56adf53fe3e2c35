/*
 * Builds the mode-1 callback URL by plain substitution into the template, never as a printf
 * format, and percent-encodes the result text. The URL is opened by spawning a program and waiting
 * for it to exit. run_browser binds that program to xdg-open for the end step.
 */
#include "CallbackUrl.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char **environ;

namespace {

constexpr std::size_t kMaxUrl = 4095;

// Keeps the unreserved characters letters, digits, '-', '.', '_' and '~'. Every other byte becomes
// %XX in upper-case hex, one escape per byte: a space gives %20, and the two UTF-8 bytes C3 A9
// give %C3%A9.
std::string percentEncode(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

}  // namespace

std::string buildCallbackUrl(const std::string &urlTemplate, int code, const std::string &text)
{
    std::string url;
    bool codeDone = false;
    bool textDone = false;
    for (std::size_t i = 0; i < urlTemplate.size(); ++i) {
        const char c = urlTemplate[i];
        const char next = i + 1 < urlTemplate.size() ? urlTemplate[i + 1] : '\0';
        // "%%" is tested first, so "%%d" yields a literal "%d". A second "%d" or "%s" is copied
        // unchanged because its flag is already set.
        if (c == '%' && next == '%') {
            url.push_back('%');
            ++i;
        } else if (c == '%' && next == 'd' && !codeDone) {
            url += std::to_string(code);
            codeDone = true;
            ++i;
        } else if (c == '%' && next == 's' && !textDone) {
            url += percentEncode(text);
            textDone = true;
            ++i;
        } else {
            url.push_back(c);
        }
    }
    // If the cut leaves "...%2" at the end (size minus pct is 2), that fragment is dropped too, so
    // no partial escape remains.
    if (url.size() > kMaxUrl) {
        url.resize(kMaxUrl);
        // Never leave half an escape at the cut.
        const std::size_t pct = url.find_last_of('%');
        if (pct != std::string::npos && url.size() - pct < 3)
            url.resize(pct);
    }
    return url;
}

std::optional<std::string> launchBrowser(const std::string &url, const char *program)
{
    std::vector<char *> argv{const_cast<char *>(program), const_cast<char *>(url.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, program, nullptr, nullptr, argv.data(), environ);
    if (rc != 0)
        return std::string("Cannot start ") + program + ": " + std::strerror(rc);
    int status = 0;
    // waitpid is retried while a signal interrupts it.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return std::string("Cannot wait for ") + program + ": " + std::strerror(errno);
    }
    // Death by signal and a nonzero exit status both count as failure.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::string("Cannot open the browser: ") + program + " failed";
    return std::nullopt;
}

std::optional<std::string> run_browser(const std::string &url) { return launchBrowser(url, "xdg-open"); }
