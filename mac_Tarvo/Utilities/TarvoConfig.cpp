/*
 * Holds the application's settings in memory for one run. The constructor registers the table's
 * defaults with the preferences domain, reads every table key (its stored value or its default),
 * repairs a few empty or too-small values, and adds four keys that are never stored: the system
 * name, the app name and the two version parts. Reads and writes share one recursive mutex, so
 * cleanup() can call the locking getters and save() on one thread. save() writes back only table
 * settings marked saved, so the added keys and the unsaved ones are never written by it.
 */
#include "TarvoConfig.h"

#include "TarvoLog.h"

#include <fstream>
#include <sys/utsname.h>

#ifndef TARVO_APP_VERSION_SHORT
// Build settings may define both version parts; these values apply otherwise.
#define TARVO_APP_VERSION_SHORT "0.1"
#endif
#ifndef TARVO_APP_VERSION_MINOR
#define TARVO_APP_VERSION_MINOR "0"
#endif

using halvane::prefs::Value;

namespace {

// Wrap numbers and C strings as preference values, so the table can mix both kinds.
Value num(long long v) { return Value(v); }
Value text(const char *v) { return Value(std::string(v)); }

// The access code is never a setting: an old stored "userPassword" is
// neither read nor written back, and a save removes it from the file.
constexpr const char *kRetiredPasswordKey = "userPassword";

}  // namespace

// Built once, on the first call; the saved flag picks what save() writes back, so
// authorizationMaxTime and presentKeyMaxTime are read but never written.
const std::vector<TarvoConfig::Setting> &TarvoConfig::settings()
{
    static const std::vector<Setting> table = {
        {"admin menu", num(0), true},
        {"automaticMetaDataQuery", num(0), true},
        {"save config on exit", num(1), true},
        {"authorizationMaxTime", num(180), false},
        {"confirmDelete", num(1), true},
        {"defaulDownloadAction", text("copy"), true},
        {"defaulUploadAction", text("copy"), true},
        {"defaulDragAndDropAction", text("move"), true},
        {"defaulWindowWidth", num(1100), true},
        {"defaulWindowHeight", num(700), true},
        {"drawerFolderTreeViewState", num(0), true},
        {"drawerFolderTreeViewMinSize", num(50), true},
        {"drawerFolderTreeViewSize", num(230), true},
        {"defaultHistoryDepth", num(12), true},
        {"drawerNetworkOperationsSize", num(150), true},
        {"enableMetaDataQuery", num(1), true},
        {"expertView", num(0), true},
        {"helpURL", text(kDefaultHelpURL), true},
        {"illegalFilenameCharacters", text("\\?%*|\"<>"), true},
        {"libtarvo Auth Timeout", num(7000), true},
        {"libtarvo IO buffer Kbytes", num(1024), true},
        {"libtarvo retrieve full directory information", num(1), true},
        {"libtarvo log level", num(4), true},
        {"libtarvo Operation Timeout", num(500), true},
        {"libtarvo Socket Timeout", num(50000), true},
        {"libtarvo Status Timeout", num(60000), true},
        {"log Folder Name", text("Vexlor-Tarvoapp"), true},
        {"logfile Rolling", num(86400), true},
        {"logfile Max Size", num(0), true},
        {"Max Number of Log Files", num(7), true},
        {"lostTokenDelayMaxTime", num(15), true},
        {"logPassword", num(0), true},
        {"logTimeAction", num(0), true},
        {"moveToTrashOnDelete", num(1), true},
        {"presentKeyMaxTime", num(300), false},
        {"trashReadOnStart", num(0), true},
        {"readVaultsOnStartup", num(2), true},
        {"showHiddenItems", num(0), true},
        {"showToolBar", num(1), true},
        {"showUploadDownloadIcons", num(1), true},
        {"serviceProviderHost", text(kDefaultServiceHost), true},
        {"serviceProviderPort", text("443"), true},
        {"serviceProviderIP", text(""), true},
        {"trimFileName", num(1), true},
        {"trashFolderName", text(".Trash"), true},
    };
    return table;
}

// A fresh map on every call; a key listed twice would keep its later default.
halvane::prefs::Domain::Values TarvoConfig::registeredDefaults()
{
    halvane::prefs::Domain::Values defaults;
    for (const auto &s : settings())
        defaults[s.key] = s.defaultValue;
    return defaults;
}

std::string TarvoOperatingSystemName()
{
    // The file is read line by line; with several PRETTY_NAME lines the last one wins, and a
    // missing file just leaves pretty empty.
    std::string pretty;
    std::ifstream release("/etc/os-release");
    for (std::string line; std::getline(release, line);) {
        if (line.rfind("PRETTY_NAME=", 0) == 0) {
            // 12 is the length of "PRETTY_NAME=", so only the value remains; enclosing double
            // quotes are then stripped, e.g. PRETTY_NAME="X 1" gives X 1.
            pretty = line.substr(12);
            if (pretty.size() >= 2 && pretty.front() == '"' && pretty.back() == '"')
                pretty = pretty.substr(1, pretty.size() - 2);
        }
    }
    // u is zero-filled, so if uname fails the name parts are empty texts.
    struct utsname u {};
    ::uname(&u);
    // Example: sysname "S", release "2.0" and pretty "X 1" give "S 2.0 (X 1)"; without pretty it
    // is just "S 2.0".
    std::string name = std::string(u.sysname) + " " + u.release;
    if (!pretty.empty())
        name += " (" + pretty + ")";
    return name;
}

TarvoConfig &TarvoConfig::sharedInstance()
{
    // A function-local static is set up once even with concurrent first callers; never deleted, it
    // stays usable while statics are destroyed at exit.
    static TarvoConfig *config = new TarvoConfig;  // read once, kept for the run
    return *config;
}

TarvoConfig::TarvoConfig()
{
    halvane::prefs::Domain domain(kDomain);
    // Defaults are registered before the reads so that every table key can fall back to its
    // default when nothing is stored.
    domain.registerDefaults(registeredDefaults());
    const auto defaults = registeredDefaults();
    auto stored = [&](const char *key) { return domain.object(key); };
    auto textOf = [&](const char *key) { return domain.string(key).value_or(""); };

    halvane::prefs::Domain::Values values;
    for (const auto &s : settings())
        values[s.key] = *stored(s.key);

    // Each fix-up tests the domain's value, which is the one just copied; a failing check puts the
    // table default back and logs a warning.
    if (textOf("log Folder Name").empty()) {
        values["log Folder Name"] = defaults.at("log Folder Name");
        TLogWarn("Wrong value for %s", "log Folder Name");
        TLogWarn("Default values \"%s\" will be used", "Vexlor-Tarvoapp");
    }
    // Host and port are reset together even when only one is wrong, so a custom host is never
    // paired with the default port or the reverse.
    if (domain.integer("serviceProviderPort") <= 0 || textOf("serviceProviderHost").empty()) {
        values["serviceProviderHost"] = defaults.at("serviceProviderHost");
        values["serviceProviderPort"] = defaults.at("serviceProviderPort");
        TLogWarn("Wrong value for %s and/or %s", "serviceProviderHost", "serviceProviderPort");
        TLogWarn("Default values will be used");
    }
    if (textOf("helpURL").empty())
        values["helpURL"] = defaults.at("helpURL");
    // Too-small sizes are raised: a width of 499 or less becomes 1100 (400 gives 1100, 500 is
    // kept), a height of 99 or less becomes 700.
    if (domain.integer("defaulWindowWidth") <= 499)
        values["defaulWindowWidth"] = num(1100);
    if (domain.integer("defaulWindowHeight") <= 99)
        values["defaulWindowHeight"] = num(700);

    // These keys are outside the settings table, so save() never writes them.
    values["os Name"] = Value(TarvoOperatingSystemName());
    values["app Name"] = text("Vexlor Tarvo");
    values["app Version Short"] = text(TARVO_APP_VERSION_SHORT);
    values["app Version Minor"] = text(TARVO_APP_VERSION_MINOR);
    dict_ = std::move(values);
    // Starts true; saveOnExit(false) lets a caller skip the write in cleanup().
    saveOnExit_ = true;
}

int32_t TarvoConfig::intForKey(const std::string &key) const
{
    std::lock_guard lock(mutex_);
    const auto it = dict_.find(key);
    // A missing key reads as 0; a stored integer is narrowed to 32 bits.
    if (it == dict_.end())
        return 0;
    return static_cast<int32_t>(halvane::prefs::integerValue(it->second));
}

std::optional<std::string> TarvoConfig::stringForKey(const std::string &key) const
{
    std::lock_guard lock(mutex_);
    const auto it = dict_.find(key);
    if (it == dict_.end())
        return std::nullopt;
    return halvane::prefs::stringValue(it->second);
}

void TarvoConfig::setInt_ForKey(int32_t value, const std::string &key)
{
    std::lock_guard lock(mutex_);
    // Setters may add keys outside the table; save() ignores those.
    dict_[key] = num(value);
}

void TarvoConfig::setString_ForKey(const std::string &value, const std::string &key)
{
    std::lock_guard lock(mutex_);
    dict_[key] = Value(value);
}

void TarvoConfig::log() const
{
    // Missing keys are logged as empty text.
    const auto s = [this](const char *key) { return stringForKey(key).value_or(""); };
    TLogNotice("%s version %s.%s started on %s", s("app Name").c_str(), s("app Version Short").c_str(),
               s("app Version Minor").c_str(), s("os Name").c_str());
    TLogInfo("    libtarvo_log_level        = %s", s("libtarvo log level").c_str());
    TLogInfo("    libtarvo_operation_timeout= %s", s("libtarvo Operation Timeout").c_str());
    TLogInfo("    libtarvo_socket_timeout   = %s", s("libtarvo Socket Timeout").c_str());
    TLogInfo("    libtarvo_auth_timeout     = %s", s("libtarvo Auth Timeout").c_str());
    TLogInfo("    libtarvo_status_timeout   = %s", s("libtarvo Status Timeout").c_str());
    TLogInfo("    serviceProviderHost     = %s", s("serviceProviderHost").c_str());
    TLogInfo("    serviceProviderPort     = %s", s("serviceProviderPort").c_str());
    TLogInfo("    serviceProviderIP       = %s", s("serviceProviderIP").c_str());
}

void TarvoConfig::saveOnExit(bool save)
{
    std::lock_guard lock(mutex_);
    saveOnExit_ = save;
}

bool TarvoConfig::saveOnExitFlag() const
{
    std::lock_guard lock(mutex_);
    return saveOnExit_;
}

void TarvoConfig::cleanup()
{
    // Both must allow it: the run flag and the stored "save config on exit" setting; either one
    // off skips the write.
    if (saveOnExitFlag() && intForKey("save config on exit") != 0)
        save();
}

bool TarvoConfig::save()
{
    // Held across the whole write, so setters cannot change dict_ between gathering and writing.
    std::lock_guard lock(mutex_);
    halvane::prefs::Domain::Values out;
    for (const auto &s : settings()) {
        // Only table settings marked saved and present in dict_ are copied.
        if (!s.saved)
            continue;
        if (const auto it = dict_.find(s.key); it != dict_.end())
            out[s.key] = it->second;
    }
    halvane::prefs::Domain domain(kDomain);
    domain.setValues(out);
    domain.remove(kRetiredPasswordKey);
    // A failed synchronize is logged with the file path and makes save() return false; the values
    // stay in memory.
    if (!domain.synchronize()) {
        TLogError("Settings could not be saved to %s", domain.path().c_str());
        return false;
    }
    TLogNotice("Saved on disk");
    return true;
}
