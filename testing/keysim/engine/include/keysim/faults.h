// Fault switches: make the key answer chosen APDUs with a chosen status word
// instead of running them.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keysim {

struct FaultRule {
    int ins = -1;  // -1: any instruction
    int p1 = -1;   // -1: any P1
    std::uint16_t sw = 0;
    int remaining = 1;  // APDUs still to hit; -1 for ever
};

// "INS P1 SW [COUNT]" with INS and P1 as two hex digits or '*', SW as four
// hex digits and COUNT a number or "always" (default 1); also accepted with
// ':' between the fields, as on the command line.
std::optional<FaultRule> parseFaultRule(std::string_view text);
std::string describe(const FaultRule &rule);

class FaultTable {
public:
    void add(const FaultRule &rule);
    void clear();
    // The status word of the first matching rule, counting the hit.
    std::optional<std::uint16_t> take(std::uint8_t ins, std::uint8_t p1);
    std::vector<FaultRule> rules() const;

private:
    mutable std::mutex mutex_;
    std::vector<FaultRule> rules_;
};

}  // namespace keysim
