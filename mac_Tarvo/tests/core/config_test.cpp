/*
 * Checks how TarvoConfig reads, repairs, reports and writes back the preferences kept in the
 * halvane::prefs domain named by TarvoConfig::kDomain. A test writes values into that domain
 * first, then makes a TarvoConfig, since the cases below only see what was stored before
 * construction. It then checks the answers of intForKey and stringForKey, the log kept by the
 * CoreTest fixture, and, after cleanup, what landed in the domain again.
 */
#include "TarvoConfig.h"

#include "tarvo_core_fixture.h"

#include <fstream>
#include <sstream>

using halvane::prefs::Domain;
using halvane::prefs::Value;
using tarvotest::CoreTest;

namespace {

// A failed synchronize stops only this helper, as gtest fatal assertions return from the function
// they are in, so the calling test goes on and fails later on the missing values.
void store(const Domain::Values &values)
{
    Domain d(TarvoConfig::kDomain);
    d.setValues(values);
    ASSERT_TRUE(d.synchronize());
}

// Reads the whole file so a test can search its raw text; a path that cannot be opened gives an
// empty string.
std::string fileText(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST_F(CoreTest, SettingsWithEmptyPreferencesReadTheirDefaults)
{
    TarvoConfig config;
    EXPECT_EQ(config.intForKey("libtarvo IO buffer Kbytes"), 1024);
    EXPECT_EQ(config.stringForKey("libtarvo IO buffer Kbytes"), "1024");
    EXPECT_EQ(config.stringForKey("trashFolderName"), ".Trash");
    EXPECT_EQ(config.stringForKey("illegalFilenameCharacters"), "\\?%*|\"<>");
    EXPECT_EQ(config.stringForKey("serviceProviderPort"), "443");
    EXPECT_EQ(config.intForKey("serviceProviderPort"), 443);
    EXPECT_EQ(config.intForKey("authorizationMaxTime"), 180);
    // An unknown key reads as 0 through intForKey but as no value at all through stringForKey.
    EXPECT_EQ(config.intForKey("no such key"), 0);
    EXPECT_FALSE(config.stringForKey("no such key"));
    EXPECT_TRUE(config.stringForKey("os Name").has_value());
    EXPECT_EQ(config.stringForKey("app Name"), "Vexlor Tarvo");
    EXPECT_TRUE(config.saveOnExitFlag());
    // every setting of the table answers
    for (const auto &s : TarvoConfig::settings())
        EXPECT_TRUE(config.stringForKey(s.key).has_value()) << s.key;
    // Nothing stored means nothing needed replacing, so no warning was written.
    EXPECT_FALSE(log->containsPart("Wrong value"));
}

TEST_F(CoreTest, SettingsFixUpsAtLoading)
{
    struct Case {
        Domain::Values stored;
        std::string key;
        std::string expected;
    };
    // Widths below 500 become 1100 and heights below 100 become 700, with the limits themselves
    // kept; empty strings take their defaults. A port of "0" also discards the stored host, and an
    // empty host discards a valid port, so both end on the defaults.
    const Case cases[] = {
        {{{"defaulWindowWidth", Value(499LL)}}, "defaulWindowWidth", "1100"},
        {{{"defaulWindowWidth", Value(500LL)}}, "defaulWindowWidth", "500"},
        {{{"defaulWindowHeight", Value(99LL)}}, "defaulWindowHeight", "700"},
        {{{"defaulWindowHeight", Value(100LL)}}, "defaulWindowHeight", "100"},
        {{{"helpURL", Value(std::string(""))}}, "helpURL", TarvoConfig::kDefaultHelpURL},
        {{{"log Folder Name", Value(std::string(""))}}, "log Folder Name", "Vexlor-Tarvoapp"},
        {{{"serviceProviderPort", Value(std::string("0"))}, {"serviceProviderHost", Value(std::string("h.example"))}},
         "serviceProviderHost",
         TarvoConfig::kDefaultServiceHost},
        {{{"serviceProviderPort", Value(std::string("abc"))}}, "serviceProviderPort", "443"},
        {{{"serviceProviderPort", Value(std::string("8443"))}, {"serviceProviderHost", Value(std::string(""))}},
         "serviceProviderPort",
         "443"},
        {{{"serviceProviderPort", Value(std::string("8443"))},
          {"serviceProviderHost", Value(std::string("h.example"))}},
         "serviceProviderPort",
         "8443"},
        // other values are taken as stored, without range checks
        {{{"libtarvo IO buffer Kbytes", Value(-1LL)}}, "libtarvo IO buffer Kbytes", "-1"},
    };
    for (const auto &c : cases) {
        // Names the key and the first stored value, so a failing case can be told apart.
        SCOPED_TRACE(c.key + " <- " + halvane::prefs::stringValue(c.stored.begin()->second));
        ::unlink(Domain(TarvoConfig::kDomain).path().c_str());
        store(c.stored);
        TarvoConfig config;
        EXPECT_EQ(config.stringForKey(c.key), c.expected);
    }
}

TEST_F(CoreTest, SettingsABadPortLogsBothKeysAndReplacesBoth)
{
    // A port of "0" counts as wrong, so the stored host is dropped along with it.
    store({{"serviceProviderPort", Value(std::string("0"))}, {"serviceProviderHost", Value(std::string("h.example"))}});
    TarvoConfig config;
    EXPECT_EQ(config.stringForKey("serviceProviderHost"), TarvoConfig::kDefaultServiceHost);
    EXPECT_EQ(config.stringForKey("serviceProviderPort"), "443");
    // Exactly these two warnings, in this order, and no others at that level.
    EXPECT_EQ(log->texts(TARVO_LOG_WARN),
              (std::vector<std::string>{"Wrong value for serviceProviderHost and/or serviceProviderPort",
                                        "Default values will be used"}));
}

TEST_F(CoreTest, SettingsSaveWritesEveryStoredKeyAndNoAccessCode)
{
    // An old clear-text code in the preferences is neither read nor kept.
    store(
        {{"userPassword", Value(std::string("2468"))}, {"defaulWindowWidth", Value(12LL)}, {"expertView", Value(1LL)}});
    // Any stored "userPassword" is dropped while loading, so it cannot be read back.
    TarvoConfig config;
    EXPECT_FALSE(config.stringForKey("userPassword"));
    // Writing happens in cleanup, and only when saving on exit is switched on.
    config.saveOnExit(true);
    config.cleanup();
    EXPECT_TRUE(log->contains("Saved on disk", TARVO_LOG_NOTICE));

    Domain written(TarvoConfig::kDomain);
    size_t saved = 0;
    // Each table entry's saved flag must match its presence in the written domain, so the count
    // adds up the flags.
    for (const auto &s : TarvoConfig::settings()) {
        EXPECT_EQ(written.contains(s.key), s.saved) << s.key;
        saved += s.saved;
    }
    EXPECT_EQ(saved, 43u);  // every stored key of the table but the retired access code
    EXPECT_FALSE(written.contains("authorizationMaxTime"));
    EXPECT_FALSE(written.contains("presentKeyMaxTime"));
    EXPECT_FALSE(written.contains("userPassword"));
    EXPECT_EQ(fileText(written.path()).find("2468"), std::string::npos);
    // the values in force, replacements included, became stored values
    EXPECT_EQ(written.integer("defaulWindowWidth"), 1100);
    EXPECT_EQ(written.integer("expertView"), 1);
    EXPECT_EQ(written.string("trashFolderName"), ".Trash");
}

TEST_F(CoreTest, SettingsAreNotWrittenAfterAnAbnormalEndOrWhenSwitchedOff)
{
    {
        TarvoConfig config;
        config.saveOnExit(false);
        config.cleanup();
    }
    // expertView appears only when cleanup writes, so its absence shows nothing was saved.
    EXPECT_FALSE(Domain(TarvoConfig::kDomain).contains("expertView"));
    // A stored "save config on exit" of 0 keeps cleanup from writing even after saveOnExit(true).
    store({{"save config on exit", Value(0LL)}});
    TarvoConfig config;
    config.saveOnExit(true);
    config.cleanup();
    EXPECT_FALSE(Domain(TarvoConfig::kDomain).contains("expertView"));
    EXPECT_FALSE(log->contains("Saved on disk"));
}

TEST_F(CoreTest, SettingsBannerNamesTheStorageSettings)
{
    TarvoConfig config;
    config.log();
    const auto info = log->texts(TARVO_LOG_INFO);
    // log() writes eight padded info lines for the storage settings and one notice with the
    // version.
    ASSERT_EQ(info.size(), 8u);
    EXPECT_EQ(info[0], "    libtarvo_log_level        = 4");
    EXPECT_EQ(info[2], "    libtarvo_socket_timeout   = 50000");
    EXPECT_EQ(info[5], std::string("    serviceProviderHost     = ") + TarvoConfig::kDefaultServiceHost);
    // The IP has no default, so the line ends after "= ".
    EXPECT_EQ(info[7], "    serviceProviderIP       = ");
    const auto notice = log->texts(TARVO_LOG_NOTICE);
    ASSERT_EQ(notice.size(), 1u);
    EXPECT_EQ(notice[0].rfind("Vexlor Tarvo version ", 0), 0u);
}
