/*
 * Keeps a fixed table of named settings, each with a value type and, for numbers, an inclusive
 * range, plus for choices a list of allowed words. Knobs::set checks one "name=value" or
 * "operation.name=value" line against that table and stores the trimmed text. Knobs::load feeds it
 * text line by line. Lookups try the operation-scoped key before the plain one, and the typed
 * getters fall back to a caller-given default. catalogue exposes each name with its help text.
 */
#include "vadidi/knobs.h"

#include <algorithm>
#include <charconv>
#include <functional>

#include "vadidi/operations.h"

namespace vadidi {

namespace {

// The type picks which check Knobs::set applies to a value.
enum class Type { Number, Flag, Text, Choice, Steps, Pings };

struct KnobDef {
    std::string name;
    Type type;
    // Inclusive bounds, checked only for Number entries; other types leave them at 0.
    std::int64_t min = 0, max = 0;     // Number
    std::vector<std::string> choices;  // Choice
    std::string help;
};

const std::vector<KnobDef> &knobDefs()
{
    // Built once on first use and never changed; its order is also the order catalogue reports.
    static const std::vector<KnobDef> s{
        {"status",
         Type::Number,
         100,
         999,
         {},
         "final status code; 2xx after the steps, any other at once after the key's first message"},
        {"text", Type::Text, 0, 0, {}, "text of the final status message"},
        {"final-payload", Type::Flag, 0, 0, {}, "off: the final status message carries no text"},
        {"steps", Type::Steps, 0, 0, {}, "the operation's steps, comma-separated (see the README)"},
        {"fault",
         Type::Choice,
         0,
         0,
         {"none", "v2", "bad-card-payload", "unknown-session-choice", "unknown-card-choice", "empty", "drop", "stall",
          "garbage", "bad-session-key"},
         "replace one message of the front end with a fault"},
        {"fault-at", Type::Number, 1, 1000, {}, "number of the front end's message the fault replaces (1 = first)"},
        {"stall-ms", Type::Number, 0, 3600000, {}, "how long the stall fault waits before it goes on"},
        {"ping", Type::Pings, 0, 0, {}, "ping the client before these messages: all, or numbers like 1,3"},
        {"http-continue", Type::Flag, 0, 0, {}, "send an interim 100 Continue before every HTTP response"},
        {"replace", Type::Number, 0, 8, {}, "key replacements the replace step makes"},
        {"recovery-iterations", Type::Number, 0, 0xFFFFFFFFLL, {}, "PBKDF2 iterations of recovery keys"},
        {"recovery-key-length", Type::Number, 0, 1024, {}, "octets of recovery keys"},
        {"usercommands-code",
         Type::Choice,
         0,
         0,
         {"lazy", "open", "never"},
         "when user commands prove the access code: before the first protected record, at once, or never"},
        {"missing-record", Type::Choice, 0, 0, {"empty", "404"}, "answer for a record that was never written"},
        {"max-failures", Type::Number, 1, 1000, {}, "wrong proofs in a row that lock the access code"},
        {"verifier-without-proof",
         Type::Flag,
         0,
         0,
         {},
         "ask for a new verifier even when a set code was not proven (opened, then refused)"},
        {"session-key-length", Type::Number, 1, 1024, {}, "octets of the session key"},
        {"read-timeout-ms", Type::Number, 100, 86400000, {}, "how long the front end waits for the client"},
        {"record-limit", Type::Number, 0, 16 * 1024 * 1024, {}, "largest user-data record accepted"},
    };
    return s;
}

// Linear search on the exact name. The pointer refers into the static table, so it stays valid for
// the program's lifetime; nullptr means the name is unknown.
const KnobDef *knobDef(std::string_view name)
{
    for (const KnobDef &s : knobDefs()) {
        if (s.name == name)
            return &s;
    }
    return nullptr;
}

std::optional<std::int64_t> parseNumber(std::string_view v)
{
    std::int64_t n = 0;
    // The whole view must be consumed, so "12x", "" and " 12" give nullopt. from_chars takes a
    // leading '-' but not '+'. Out-of-range input sets ec, so it also fails.
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p != v.data() + v.size())
        return std::nullopt;
    return n;
}

std::optional<bool> parseFlag(std::string_view v)
{
    // Only these exact lowercase spellings count; "On" or "TRUE" is rejected.
    if (v == "on" || v == "yes" || v == "true" || v == "1")
        return true;
    if (v == "off" || v == "no" || v == "false" || v == "0")
        return false;
    return std::nullopt;
}

bool validPings(std::string_view v)
{
    if (v == "all" || v == "none")
        return true;
    if (v.empty())
        return false;
    // Each comma-separated piece must be a whole number of at least 1. For "1,3", 1 passes, the
    // rest becomes "3", 3 passes, the view empties and the result is true. "1,0" and "1,,2" fail.
    while (!v.empty()) {
        auto comma = v.find(',');
        auto n = parseNumber(v.substr(0, comma));
        if (!n || *n < 1)
            return false;
        v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
    }
    return true;
}

std::string_view trim(std::string_view s)
{
    // Newlines are not stripped here; load splits on '\n' first, and the '\r' of CRLF text is
    // removed here.
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

bool Knobs::set(std::string_view line, std::string *error)
{
    auto fail = [&](const std::string &why) {
        if (error)
            *error = why;
        return false;
    };
    line = trim(line);
    // Splits at the first '=', so the value itself may contain '='.
    auto eq = line.find('=');
    if (eq == std::string_view::npos)
        return fail("setting without '=': " + std::string(line));
    std::string_view key = trim(line.substr(0, eq));
    std::string_view value = trim(line.substr(eq + 1));
    std::string_view name = key;
    // For "login.status=200", op is "login" and name is "status", and the stored key keeps the
    // "login." prefix. The part before the first dot must be a known operation.
    auto dot = key.find('.');
    if (dot != std::string_view::npos) {
        std::string_view op = key.substr(0, dot);
        if (!operationNamed(op))
            return fail("unknown operation in " + std::string(key));
        name = key.substr(dot + 1);
    }
    const KnobDef *def = knobDef(name);
    if (def == nullptr)
        return fail("unknown setting " + std::string(name));
    bool ok = true;
    switch (def->type) {
    case Type::Number: {
        auto n = parseNumber(value);
        // For example, "status=99" is refused because status has min 100.
        ok = n && *n >= def->min && *n <= def->max;
        break;
    }
    case Type::Flag:
        ok = parseFlag(value).has_value();
        break;
    case Type::Text:
        // Text may hold anything except CR or LF, which would break the one-line-per-setting
        // format.
        ok = value.find_first_of("\r\n") == std::string_view::npos;
        break;
    case Type::Choice:
        ok = std::find(def->choices.begin(), def->choices.end(), value) != def->choices.end();
        break;
    case Type::Steps:
        ok = parseSteps(value).has_value();
        break;
    case Type::Pings:
        ok = validPings(value);
        break;
    }
    if (!ok)
        return fail("bad value for " + std::string(key) + ": " + std::string(value));
    // Setting the same key again overwrites it. The stored value is the checked text, not a parsed
    // form.
    values_[std::string(key)] = std::string(value);
    return true;
}

// Stops at the first bad line. Settings from earlier lines stay stored because set has already
// written them.
bool Knobs::load(std::string_view text, std::string *error)
{
    std::size_t lineNo = 0;
    while (!text.empty()) {
        // Counting starts at 1 and includes blank and '#' lines, so the number in an error matches
        // the line in the text.
        ++lineNo;
        auto eol = text.find('\n');
        std::string_view line = trim(text.substr(0, eol));
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        if (line.empty() || line.front() == '#')
            continue;
        std::string why;
        if (!set(line, &why)) {
            if (error)
                *error = "line " + std::to_string(lineNo) + ": " + why;
            return false;
        }
    }
    return true;
}

// Neither object is changed. On a shared key, this object's value replaces base's.
Knobs Knobs::over(const Knobs &base) const
{
    Knobs out = base;
    for (const auto &[k, v] : values_)
        out.values_[k] = v;
    return out;
}

std::optional<std::string> Knobs::get(std::string_view op, std::string_view name) const
{
    // An "op.name" entry wins over a plain "name" entry; an empty op looks up only the plain name.
    if (!op.empty()) {
        std::string scoped = std::string(op) + "." + std::string(name);
        if (auto it = values_.find(scoped); it != values_.end())
            return it->second;
    }
    if (auto it = values_.find(name); it != values_.end())
        return it->second;
    return std::nullopt;
}

std::string Knobs::text(std::string_view op, std::string_view name, std::string_view fallback) const
{
    auto v = get(op, name);
    return v ? *v : std::string(fallback);
}

std::int64_t Knobs::number(std::string_view op, std::string_view name, std::int64_t fallback) const
{
    auto v = get(op, name);
    if (!v)
        return fallback;
    // Stored numbers already passed set's range check. A value that still fails to parse yields
    // the fallback rather than an error.
    return parseNumber(*v).value_or(fallback);
}

bool Knobs::flag(std::string_view op, std::string_view name, bool fallback) const
{
    auto v = get(op, name);
    if (!v)
        return fallback;
    return parseFlag(*v).value_or(fallback);
}

const std::vector<std::pair<std::string, std::string>> &Knobs::catalogue()
{
    // Runs once, copying name and help in table order.
    static const std::vector<std::pair<std::string, std::string>> c = [] {
        std::vector<std::pair<std::string, std::string>> out;
        for (const KnobDef &s : knobDefs())
            out.emplace_back(s.name, s.help);
        return out;
    }();
    return c;
}

}  // namespace vadidi
