/*
 * Builds and applies fault rules that make the key answer chosen commands with a fixed status word
 * instead of running them. parseFaultRule turns text into a FaultRule, and describe turns a rule
 * back into the same form. FaultTable keeps the rules under its own mutex: add and clear change
 * the list, and take finds the first rule matching a command's INS and P1 and spends one of its
 * uses.
 */
#include "keysim/faults.h"

#include <cstdio>
#include <sstream>

#include "keysim/bytes.h"

namespace keysim {

namespace {
// A star becomes -1, which take treats as matching any value; anything else must be exactly one
// hex byte.
std::optional<int> byteOrAny(const std::string &w)
{
    if (w == "*")
        return -1;
    auto b = fromHex(w);
    if (!b || b->size() != 1)
        return std::nullopt;
    return (*b)[0];
}
}  // namespace

// Colons count as blanks, so "B0 * 6A82" and "B0:*:6A82" parse alike. The status word must be
// written as four hex digits. An optional count is 1 to 999999 uses, or the word always, stored as
// -1.
std::optional<FaultRule> parseFaultRule(std::string_view text)
{
    std::string s(text);
    for (char &c : s)
        if (c == ':')
            c = ' ';
    std::istringstream in(s);
    std::vector<std::string> w;
    for (std::string x; in >> x;)
        w.push_back(x);
    if (w.size() < 3 || w.size() > 4)
        return std::nullopt;
    FaultRule r;
    auto ins = byteOrAny(w[0]);
    auto p1 = byteOrAny(w[1]);
    auto swb = fromHex(w[2]);
    if (!ins || !p1 || !swb || swb->size() != 2 || w[2].size() != 4)
        return std::nullopt;
    r.ins = *ins;
    r.p1 = *p1;
    r.sw = static_cast<std::uint16_t>(((*swb)[0] << 8) | (*swb)[1]);
    if (w.size() == 4) {
        if (w[3] == "always") {
            r.remaining = -1;
        } else {
            if (w[3].empty() || w[3].size() > 6 || w[3].find_first_not_of("0123456789") != std::string::npos)
                return std::nullopt;
            r.remaining = std::stoi(w[3]);
            if (r.remaining <= 0)
                return std::nullopt;
        }
    }
    return r;
}

std::string describe(const FaultRule &r)
{
    char buf[64];
    auto field = [](int v, char *out) {
        if (v < 0)
            std::snprintf(out, 4, "*");
        else
            std::snprintf(out, 4, "%02X", static_cast<unsigned>(v & 0xFF));
    };
    char ins[4], p1[4];
    field(r.ins, ins);
    field(r.p1, p1);
    if (r.remaining < 0)
        std::snprintf(buf, sizeof buf, "%s %s %04X always", ins, p1, r.sw);
    else
        std::snprintf(buf, sizeof buf, "%s %s %04X %d", ins, p1, r.sw, r.remaining);
    return buf;
}

void FaultTable::add(const FaultRule &rule)
{
    std::lock_guard lock(mutex_);
    rules_.push_back(rule);
}

void FaultTable::clear()
{
    std::lock_guard lock(mutex_);
    rules_.clear();
}

// Rules are tried in the order added, and only the first match answers. A positive count drops by
// one and the rule is erased on reaching zero; the iterator is not touched after erase because the
// function returns at once.
std::optional<std::uint16_t> FaultTable::take(std::uint8_t ins, std::uint8_t p1)
{
    std::lock_guard lock(mutex_);
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if ((it->ins >= 0 && it->ins != ins) || (it->p1 >= 0 && it->p1 != p1))
            continue;
        std::uint16_t sw = it->sw;
        if (it->remaining > 0 && --it->remaining == 0)
            rules_.erase(it);
        return sw;
    }
    return std::nullopt;
}

std::vector<FaultRule> FaultTable::rules() const
{
    std::lock_guard lock(mutex_);
    return rules_;
}

}  // namespace keysim
