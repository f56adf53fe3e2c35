// Script switches of the simulated front end: "name=value" settings that
// choose statuses, steps and faults. A setting applies to every operation,
// or, written "operation.name=value", to one operation only (its name as in
// the operation table, or "usercommands"); the operation's own setting wins.
//
// Settings come from the command line (--knob) and from a script file
// (--script), which is read again at every connection so that a test can
// change the behaviour between operations. Lines of the file are settings;
// blank lines and lines starting with '#' are skipped.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vadidi {

class Knobs {
public:
    // Adds one "name=value" or "op.name=value" setting, replacing an earlier
    // one; false with *error for an unknown name, operation or bad value.
    bool set(std::string_view line, std::string *error);
    // Every non-comment line of a script text.
    bool load(std::string_view text, std::string *error);
    // This object's settings over base.
    Knobs over(const Knobs &base) const;

    std::optional<std::string> get(std::string_view op, std::string_view name) const;
    std::string text(std::string_view op, std::string_view name, std::string_view fallback) const;
    std::int64_t number(std::string_view op, std::string_view name, std::int64_t fallback) const;
    bool flag(std::string_view op, std::string_view name, bool fallback) const;

    bool empty() const { return values_.empty(); }

    // The names this front end knows, with a one-line description each.
    static const std::vector<std::pair<std::string, std::string>> &catalogue();

private:
    std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace vadidi
