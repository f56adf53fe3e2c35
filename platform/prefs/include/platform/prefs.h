// Per-user preferences, one file per domain (for example "com.vexlor.vxtransport")
// under $XDG_CONFIG_HOME (default ~/.config). Values are typed: strings, booleans
// and integers. Changes stay in the object until synchronize() writes them; the
// file is replaced atomically (temporary file, fsync, rename) with mode 0600, and
// changes another process stored meanwhile are kept.
//
// A Domain object is meant for one thread at a time; processes and threads that
// each hold their own object may write the same domain concurrently.
#ifndef HALVANE_PLATFORM_PREFS_H
#define HALVANE_PLATFORM_PREFS_H

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace halvane::prefs {

using Value = std::variant<std::string, bool, long long>;

class Domain {
public:
    // Reads what is stored for the domain. An unusable name (empty, with a
    // slash, starting with a dot) gives an object that holds nothing and
    // cannot be synchronised.
    explicit Domain(std::string_view name);

    bool valid() const { return valid_; }
    const std::string &name() const { return name_; }
    // The file that holds the domain; empty when the name is unusable or no
    // home folder can be found.
    const std::string &path() const { return path_; }

    std::optional<std::string> getString(std::string_view key) const;
    // A stored integer also reads as a boolean (non-zero is true) and a
    // boolean as the integer 0 or 1.
    std::optional<bool> getBool(std::string_view key) const;
    std::optional<long long> getInt(std::string_view key) const;
    bool contains(std::string_view key) const;

    // ---- Registered defaults and the lenient typed reads ----
    // Registered defaults answer for keys that hold no stored value; they
    // live in this object only and are never written to the file.
    using Values = std::map<std::string, Value, std::less<>>;
    void registerDefaults(const Values &defaults);
    const Values &registeredDefaults() const { return defaults_; }
    // The stored value, else the registered default, else none.
    std::optional<Value> object(std::string_view key) const;
    // An integer; a boolean is 0 or 1; a text gives its leading decimal
    // number ("12abc" 12, "abc" 0, "  -3" -3); absent 0.
    long long integer(std::string_view key) const;
    // A boolean; a number is true when not 0; a text is true when it starts
    // (after blanks) with Y, y, T, t or a number that is not 0; absent false.
    bool boolean(std::string_view key) const;
    // A text; a number gives its decimal text and a boolean "1" or "0".
    std::optional<std::string> string(std::string_view key) const;
    // Stored values over registered defaults, every key once.
    Values dictionaryRepresentation() const;
    // Sets every value of the map (stored at the next synchronize()).
    void setValues(const Values &values);

    void setString(std::string_view key, std::string_view value);
    void setBool(std::string_view key, bool value);
    void setInt(std::string_view key, long long value);
    void remove(std::string_view key);

    // Writes the pending changes over what is stored now and reloads.
    // false when the file cannot be written; the changes then stay pending.
    bool synchronize();
    // Drops pending changes and reads the stored values again.
    void reload();

    // The folder that holds the domain files ($XDG_CONFIG_HOME when it is an
    // absolute path, else the home folder's ".config"); empty when unknown.
    static std::string directory();

private:
    void set(std::string_view key, Value value);

    std::string name_;
    std::string path_;
    bool valid_ = false;
    std::map<std::string, Value, std::less<>> values_;
    Values defaults_;
    // A pending change: a value to store, or nullopt to remove the key.
    std::map<std::string, std::optional<Value>, std::less<>> pending_;
};

// The file format, exposed for tests and the fuzz target: one "key=t:value"
// line per entry (t is s, b or i), with backslash escapes in keys and values.
std::string serialize(const std::map<std::string, Value, std::less<>> &values);
// Lines that do not read are skipped.
std::map<std::string, Value, std::less<>> parse(std::string_view text);

// The lenient conversions of Domain::integer, boolean and string, for any value.
long long integerValue(const Value &value);
bool booleanValue(const Value &value);
std::string stringValue(const Value &value);

}  // namespace halvane::prefs

#endif
