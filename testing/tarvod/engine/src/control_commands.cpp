// The test's handle on a server run as a program: one command per line,
// fields split by tabs (or by blanks when the line has no tab), answered by
// the lines it produces and a closing "ok" or "error <reason>".
#include "tarvod/server.h"

#include <chrono>
#include <string>
#include <vector>

namespace tarvod {

namespace {

// Tab-split lines keep empty fields, so "refuse\tread\t5\t\t2" leaves PATH empty. Blank-split
// lines drop empty fields, so a run of spaces counts as one separator and an empty line yields no
// fields.
std::vector<std::string> fieldsOf(const std::string &line)
{
    const char separator = line.find('\t') != std::string::npos ? '\t' : ' ';
    std::vector<std::string> out;
    for (size_t pos = 0; pos <= line.size();) {
        size_t end = line.find(separator, pos);
        if (end == std::string::npos)
            end = line.size();
        if (end > pos || separator == '\t')
            out.push_back(line.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// Only a number that uses the whole text counts: "12x" and an out-of-range value both give false.
bool number(const std::string &text, std::int64_t &out)
{
    if (text.empty())
        return false;
    size_t used = 0;
    try {
        out = std::stoll(text, &used);
    } catch (...) {
        return false;
    }
    return used == text.size();
}

// An absent value prints as "-", so each output line keeps its field count.
std::string optionalText(const std::optional<std::int64_t> &v) { return v ? std::to_string(*v) : "-"; }

}  // namespace

std::string Server::command(const std::string &line)
{
    const std::vector<std::string> f = fieldsOf(line);
    const auto bad = [](const char *usage) { return std::string("error usage: ") + usage + "\n"; };
    if (f.empty() || f[0].empty())
        return "error empty command\n";
    Control &c = control();
    const std::string &verb = f[0];
    std::int64_t n = 0, m = 0;
    // CODE is either a named action or a number. "refuse read drop /a 2" drops the next two
    // matching reads, while "refuse read 5" answers every read with code 5 until clear-refusals.
    if (verb == "refuse") {
        // CODE: an error code, or what to do instead of answering.
        Refusal::Action action = Refusal::Action::Error;
        if (f.size() >= 3) {
            if (f[2] == "drop")
                action = Refusal::Action::Drop;
            else if (f[2] == "silence")
                action = Refusal::Action::Silence;
            else if (f[2] == "short")
                action = Refusal::Action::Short;
        }
        // For a named action the code stays 0 and f[2] need not be a number. TIMES must not be
        // negative; when it is absent, m stays 0, which admit() never counts down.
        if (f.size() < 3 || f.size() > 5 || (action == Refusal::Action::Error && !number(f[2], n)) ||
            (f.size() == 5 && (!number(f[4], m) || m < 0)))
            return bad("refuse COMMAND CODE|drop|silence|short [PATH [TIMES]]");
        Refusal r{f[1], static_cast<long>(n), std::string(), f.size() > 3 ? f[3] : std::string(),
                  static_cast<unsigned>(m)};
        r.action = action;
        c.refuse(r);
        return "ok\n";
    }
    if (verb == "clear-refusals" && f.size() == 1) {
        c.clearRefusals();
        return "ok\n";
    }
    if (verb == "pause") {
        if (f.size() < 2 || f.size() > 3)
            return bad("pause COMMAND [PATH]");
        c.pauseAt(f[1], f.size() > 2 ? f[2] : std::string());
        return "ok\n";
    }
    // Answers ok once some request is held at a pause, so the test can act while that request
    // waits.
    if (verb == "wait-held") {
        if (f.size() != 2 || !number(f[1], n) || n < 0)
            return bad("wait-held MILLISECONDS");
        return c.waitHeld(std::chrono::milliseconds(n)) ? "ok\n" : "error nothing held\n";
    }
    if (verb == "release" && f.size() == 1) {
        c.release();
        return "ok\n";
    }
    if (verb == "time" || verb == "advance") {
        if (f.size() != 2 || !number(f[1], n))
            return bad("time|advance SECONDS");
        // "time" sets an absolute clock; "advance" moves it by n seconds from the set time or the
        // current time.
        verb == "time" ? c.setTime(n) : c.advance(n);
        return "ok\n";
    }
    if (verb == "system-clock" && f.size() == 1) {
        c.useSystemClock();
        return "ok\n";
    }
    // Prints one tab-separated line per logged request, in the order admit() logged them.
    if (verb == "requests" && f.size() == 1) {
        std::string out;
        for (const RequestRecord &r : c.requests())
            out += std::to_string(r.connection) + "\t" + std::to_string(r.sid) + "\t" + r.command + "\t" + r.path +
                "\t" + r.target + "\t" + optionalText(r.offset) + "\t" + optionalText(r.length) + "\n";
        return out + "ok\n";
    }
    if (verb == "clear-requests" && f.size() == 1) {
        c.clearRequests();
        return "ok\n";
    }
    if (verb == "tree") {
        if (f.size() != 2)
            return bad("tree USER");
        return dumpTree(f[1]) + "ok\n";
    }
    // Each history entry prints its operation as the enum's number and an absent size as "-".
    if (verb == "history") {
        if (f.size() != 3)
            return bad("history USER VAULT");
        std::string out;
        for (const HistoryEntry &h : history(f[1], f[2]))
            out += std::to_string(h.time) + "\t" + std::to_string(static_cast<long>(h.op)) + "\t" + h.path + "\t" +
                optionalText(h.size) + "\n";
        return out + "ok\n";
    }
    // Also reached by a known verb given the wrong field count when the verb test itself checks
    // the count, such as "release x".
    return "error unknown command " + verb + "\n";
}

}  // namespace tarvod
