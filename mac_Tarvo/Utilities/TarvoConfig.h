// Every setting of the storage application: defaults registered in the
// application's preferences domain, read once into memory with a few
// fix-ups, a start-up banner, and the write-back at a normal end.
#ifndef TARVO_CONFIG_H
#define TARVO_CONFIG_H

#include "platform/prefs.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class TarvoConfig {
public:
    // The preferences domain of the application.
    static constexpr const char *kDomain = "com.vexlor.VexlorTarvo";
    static constexpr const char *kDefaultServiceHost = "tarvo.vexlor.com";
    static constexpr const char *kDefaultHelpURL = "https://www.vexlor.com/support/documentation";

    struct Setting {
        const char *key;
        halvane::prefs::Value defaultValue;
        bool saved;
    };
    // The settings table, in its documented order.
    static const std::vector<Setting> &settings();
    // The defaults as the preferences domain registers them.
    static halvane::prefs::Domain::Values registeredDefaults();

    // Made once, under a once-only guard, from the preferences as they are
    // then; fixed for the run.
    static TarvoConfig &sharedInstance();
    // A settings object read now (for tests and tools; the application uses
    // sharedInstance()).
    TarvoConfig();

    int32_t intForKey(const std::string &key) const;
    std::optional<std::string> stringForKey(const std::string &key) const;
    void setInt_ForKey(int32_t value, const std::string &key);
    void setString_ForKey(const std::string &value, const std::string &key);

    void log() const;
    void saveOnExit(bool save);
    bool saveOnExitFlag() const;
    // Writes the settings back when the end was normal and the settings allow it.
    void cleanup();
    // Writes the saved settings back; false when the file could not be written.
    bool save();

private:
    mutable std::recursive_mutex mutex_;
    halvane::prefs::Domain::Values dict_;
    bool saveOnExit_ = false;
};

// The operating system's version text for "os Name".
std::string TarvoOperatingSystemName();

#endif
