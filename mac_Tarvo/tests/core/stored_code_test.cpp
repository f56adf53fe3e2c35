#include "TarvoConfig.h"
#include "TarvoStoredAccessCode.h"

#include "halvane/private_keyring.h"
#include "tarvo_core_fixture.h"

namespace {

class StoredCodeTest : public halvane::test::PrivateKeyring {
protected:
    void SetUp() override
    {
        PrivateKeyring::SetUp();
        log = std::make_shared<tarvotest::LineRecorder>();
        TarvoLog::sharedInstance().logger().addSink(log);
    }
    void TearDown() override { TarvoLog::sharedInstance().logger().removeSink(log); }
    std::shared_ptr<tarvotest::LineRecorder> log;
};

}  // namespace

TEST_F(StoredCodeTest, KeptInTheKeyringAndNeverInTheSettings)
{
    ::setenv("XDG_CONFIG_HOME", (dir.path() + "/config").c_str(), 1);
    TarvoStoredAccessCode stored("tester");
    halvane::SecretText out;
    stored.load(out);
    EXPECT_FALSE(out.has());
    ASSERT_TRUE(stored.save("2468"));
    stored.load(out);
    ASSERT_TRUE(out.has());
    EXPECT_STREQ(out.get(), "2468");
    // The settings written at the end hold no code.
    TarvoConfig config;
    ASSERT_TRUE(config.save());
    halvane::prefs::Domain written(TarvoConfig::kDomain);
    for (const auto &[key, value] : written.dictionaryRepresentation())
        EXPECT_NE(halvane::prefs::stringValue(value), "2468") << key;
    EXPECT_TRUE(stored.forget());
    stored.load(out);
    EXPECT_FALSE(out.has());
    for (const auto &text : log->texts())
        EXPECT_EQ(text.find("2468"), std::string::npos) << text;
}

TEST(StoredCodeWithoutKeyring, LoadsNothingAndWarnsWithoutTheCode)
{
    halvane::test::TempDir dir;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.path() + "/no-bus").c_str(), 1);
    ::unsetenv("DISPLAY");
    auto log = std::make_shared<tarvotest::LineRecorder>();
    TarvoLog::sharedInstance().logger().addSink(log);
    halvane::SecretText out;
    out.assign("stale");
    TarvoStoredAccessCode("tester").load(out);
    EXPECT_FALSE(out.has());
    EXPECT_FALSE(TarvoStoredAccessCode("tester").save("2468"));
    EXPECT_TRUE(log->containsPart("Stored access code unavailable"));
    for (const auto &text : log->texts())
        EXPECT_EQ(text.find("2468"), std::string::npos) << text;
    TarvoLog::sharedInstance().logger().removeSink(log);
}
