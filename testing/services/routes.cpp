/*
 * Decides the simulated answer to one request. route reads the state folder's routes file line by
 * line, and fromRule tries each rule line against the request; the first line that matches and
 * parses becomes the Action. When no line applies, service gives the built-in answers for reports,
 * version queries, the change log and key tickets. The two ticket routes share the state folder's
 * "tickets" file. pattern makes the repeatable filler bytes used by the sized, nolength, trickle
 * and held modes.
 */
#include "routes.h"

#include "tickets.h"

#include <halvane/random_id.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace services {

namespace {

// The values the dashboard sends as its platform identity on Linux, which
// the update API and the change-log host answer.
constexpr const char *kPlatformPrefix = "linux.";
constexpr const char *kChangeLogPath = "/changelogs/pack.linux.txt";
constexpr const char *kPublishedVersion = "3.4.552";
constexpr const char *kPackageUrl = "https://reports.vexlor.com/pkg/vexlor-halvane_3.4.552_amd64.deb";
constexpr const char *kFirmwareVersion = "3.1.7.42";

// Held by both the get-ticket append and the view.json read, so within this process a lookup never
// sees a half-written ticket line.
std::mutex ticketMutex;

// The last character is copied even when it is a backslash, so text[++i] never reads past the end.
// Any escaped character other than n, r and 0 stands for itself, so a backslash pair gives one
// backslash. Example: a, backslash, n, b becomes "a", newline, "b".
std::string unescape(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        switch (text[++i]) {
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case '0':
            out += '\0';
            break;
        default:
            out += text[i];
            break;
        }
    }
    return out;
}

// Returns the first pair whose name matches, split on '&' with no decoding. A bare name without
// '=' gives "", the same as an absent one. Example: "package=pack&type=soft" with name "type"
// gives "soft".
std::string queryValue(const std::string &query, const std::string &name)
{
    std::istringstream in(query);
    std::string pair;
    while (std::getline(in, pair, '&')) {
        const size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name)
            return eq == std::string::npos ? std::string() : pair.substr(eq + 1);
    }
    return std::string();
}

// Form-decodes the value: "%XX" becomes the byte of two hex digits and '+' becomes a space. A '%'
// with fewer than two characters after it is kept as is. Example: "a+b%21" gives "a b!".
std::string formValue(const std::string &body, const std::string &name)
{
    std::string raw = queryValue(body, name), out;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%' && i + 2 < raw.size()) {
            out += static_cast<char>(std::strtol(raw.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += raw[i] == '+' ? ' ' : raw[i];
        }
    }
    return out;
}

// Only the answer is set; kind and the other Action fields keep their defaults, so the result is a
// plain Answer.
Action text(int status, const std::string &body, const std::string &type = "text/plain")
{
    Action action;
    action.answer.status = status;
    action.answer.body = body;
    action.answer.headers["Content-Type"] = type;
    return action;
}

bool matches(const std::string &method, const std::string &path, const Request &request)
{
    if (method != "*" && method != request.method)
        return false;
    if (!path.empty() && path.back() == '*')
        return request.path.compare(0, path.size() - 1, path, 0, path.size() - 1) == 0;
    return path == request.path;
}

// True only when the whole text is a non-negative base-10 integer. "", "12x" and "-1" all fail.
bool number(const std::string &text, long long &value)
{
    char *end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    return !text.empty() && end && !*end && value >= 0;
}

// A mode line of the routes file; false when it does not apply or read.
bool fromRule(const std::string &line, const Request &request, Action &action)
{
    std::istringstream in(line);
    std::string method, path, mode;
    // A line with fewer than three words, or one for another method or path, does not apply, and
    // route goes on to the next line.
    if (!(in >> method >> path >> mode) || !matches(method, path, request))
        return false;
    std::vector<std::string> args;
    for (std::string word; in >> word;)
        args.push_back(word);
    long long a = 0, b = 0, c = 0;
    if (mode == "status" && !args.empty() && number(args[0], a)) {
        // The text is the rest of the line after the code, blanks kept.
        const size_t at = line.find(args[0], line.find(mode) + mode.size()) + args[0].size();
        std::string body = at < line.size() ? line.substr(at) : std::string();
        if (!body.empty() && body[0] == ' ')
            body.erase(0, 1);
        action = text(static_cast<int>(a), unescape(body));
        return true;
    }
    // These modes need an exact argument count; an extra word makes the line not apply, so a later
    // line or the built-in service answers instead.
    if (mode == "empty" && args.size() == 1 && number(args[0], a)) {
        action = text(static_cast<int>(a), std::string());
        return true;
    }
    if (mode == "redirect" && args.size() == 2 && number(args[0], a)) {
        action = text(static_cast<int>(a), "moved\n");
        action.answer.headers["Location"] = args[1];
        return true;
    }
    if ((mode == "sized" || mode == "nolength") && args.size() == 1 && number(args[0], a)) {
        action = text(200, pattern(static_cast<size_t>(a)), "application/octet-stream");
        // Only sized sends Content-Length; nolength leaves the body unframed.
        action.answer.withLength = mode == "sized";
        return true;
    }
    if (mode == "trickle" && args.size() == 3 && number(args[0], a) && number(args[1], b) && number(args[2], c) &&
        b > 0) {
        action = text(200, pattern(static_cast<size_t>(a)), "application/octet-stream");
        action.answer.withLength = false;
        action.kind = Action::Kind::Trickle;
        action.piece = static_cast<size_t>(b);
        action.intervalMs = static_cast<int>(c);
        return true;
    }
    // The name stays inside the state folder.
    if (mode == "held" && args.size() == 2 && args[0].find('/') == std::string::npos && args[0] != "." &&
        args[0] != ".." && number(args[1], a)) {
        action = text(200, pattern(static_cast<size_t>(a)), "application/octet-stream");
        action.answer.withLength = false;
        action.kind = Action::Kind::Held;
        action.releaseFile = args[0];
        return true;
    }
    // An unreadable file makes the rule not apply rather than fail the request. A relative path is
    // read from the process's working directory.
    if (mode == "file" && args.size() == 1) {
        std::ifstream in(args[0], std::ios::binary);
        if (!in)
            return false;
        std::ostringstream data;
        data << in.rdbuf();
        action = text(200, data.str(), "application/octet-stream");
        return true;
    }
    // hang and close ignore any arguments and leave the answer at its defaults.
    if (mode == "hang") {
        action.kind = Action::Kind::Hang;
        return true;
    }
    if (mode == "close") {
        action.kind = Action::Kind::Close;
        return true;
    }
    return false;
}

std::string newTicket() { return "KS" + halvane::test::randomHex(16); }

// The maker's services as they answer by default.
Action service(const Request &request, const std::string &stateDir)
{
    const std::string &path = request.path;
    if (request.method == "POST" && path == "/api/report")
        return text(200, "OK");
    // A rejected ticket is still HTTP 200, with result false and the check's problem text as the
    // message. The check records what arrived under stateDir/ticket either way.
    if (request.method == "POST" && path == "/api/report.json") {
        const std::string problem = checkTicket(request, stateDir);
        if (!problem.empty())
            return text(200, "{\"result\":false,\"message\":\"" + problem + "\"}", "application/json");
        return text(200, "{\"result\":true,\"message\":\"\",\"ticket\":\"12345\"}", "application/json");
    }
    if (request.method == "GET" && path == "/api/version.txt") {
        const std::string package = queryValue(request.query, "package");
        const std::string platform = queryValue(request.query, "platform");
        // The soft package needs a platform that starts with the prefix, while firmware needs the
        // platform to be exactly "hard". Any other combination gets 404.
        if (package == "pack" && queryValue(request.query, "type") == "soft" && platform.rfind(kPlatformPrefix, 0) == 0)
            return text(200, std::string(kPublishedVersion) + ";" + kPackageUrl);
        if ((package == "sefw" || package == "mcfw") && platform == "hard")
            return text(200, kFirmwareVersion);
        return text(404, "unknown package or platform\n");
    }
    if (request.method == "GET" && path == kChangeLogPath)
        return text(200, "Vexlor Halvane 3.4.552\n- Maintenance release.\n");
    if (request.method == "GET" && path == "/a/get-ticket/") {
        const std::string ticket = newTicket();
        std::lock_guard<std::mutex> lock(ticketMutex);
        // Each issued ticket is appended as one line, and view.json matches against those lines.
        std::ofstream(stateDir + "/tickets", std::ios::app) << ticket << "\n";
        return text(200, ticket);
    }
    if (request.method == "POST" && path == "/a/view.json") {
        const std::string ticket = formValue(request.body, "ticket");
        bool known = false;
        {
            std::lock_guard<std::mutex> lock(ticketMutex);
            std::ifstream in(stateDir + "/tickets");
            for (std::string line; std::getline(in, line);)
                known = known || (!ticket.empty() && line == ticket);
        }
        if (!known)
            return text(200, "{\"error\":true,\"message\":\"unknown ticket\"}", "application/json");
        return text(200, "{\"error\":false,\"message\":{\"status\":\"active\",\"type\":\"TOKEN\",\"title\":\"Key\"}}",
                    "application/json");
    }
    return text(404, "not found\n");
}

}  // namespace

std::string pattern(size_t bytes)
{
    // Byte i is 'a' + i % 26. For example, 28 bytes end in "zab".
    std::string data(bytes, 'a');
    for (size_t i = 0; i < bytes; ++i)
        data[i] = static_cast<char>('a' + i % 26);
    return data;
}

Action route(const Request &request, const std::string &stateDir)
{
    // The file is reopened for every request, so a test can rewrite the rules between requests. A
    // missing file reads as no rules.
    std::ifstream rules(stateDir + "/routes");
    for (std::string line; std::getline(rules, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        // A fresh Action for each line matters because hang and close set only kind and rely on
        // the defaults for the rest.
        Action action;
        if (fromRule(line, request, action))
            return action;
    }
    return service(request, stateDir);
}

}  // namespace services
