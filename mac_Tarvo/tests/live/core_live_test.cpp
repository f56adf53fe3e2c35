// The core and its bridge over the real storage library, against the
// simulated storage server, the simulated key in the reader of a private
// reader service, and the simulated front end, all inside a network
// namespace of the test's own.
#include "live_rig.h"
#include "tarvo.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

std::vector<std::string> names(const std::vector<TarvoDirInfo> &list)
{
    std::vector<std::string> out;
    for (const auto &d : list)
        out.push_back(d.name);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(TarvoCoreLive, AuthenticatesListsVaultsAndReadsAFileWithTheKey)
{
    halvane::test::runWithKeyRig([](const std::string &home) {
        tarvolive::LiveRig rig(home, {.serverInProcess = false});
        ASSERT_TRUE(rig.ready());

        TarvoCore &core = TarvoCore::sharedInstance();
        core.inittarvo();
        ASSERT_TRUE(core.tarvoLib());
        EXPECT_TRUE(core.tokenStatus());
        ASSERT_TRUE(core.connect()) << core.tarvoLib()->libtarvo_get_last_error().value_or("");
        EXPECT_TRUE(core.isConnected());

        // A wrong code is refused by the front end.
        int32_t status = 0;
        core.setPassword("1357");
        core.tarvoCommunicationQueue()->sync([&] { status = core.tarvoLib()->libtarvo_auth("1357", nullptr); });
        EXPECT_EQ(status, -35);
        ASSERT_TRUE(core.connect());

        // The authentication runs on the communication queue, as the operations run it.
        std::vector<TarvoDirInfo> vaults;
        core.setPassword("2468");
        core.tarvoCommunicationQueue()->sync([&] { status = core.tarvoLib()->libtarvo_auth("2468", &vaults); });
        ASSERT_EQ(status, 0) << core.tarvoLib()->libtarvo_get_last_error().value_or("");
        core.setAuthStatus(status);

        TarvoLib &lib = *core.tarvoLib();
        const TarvoData content{'s', 't', 'o', 'r', 'e', 'd', ' ', 'w', 'i', 't', 'h', ' ', 'k', 'e', 'y', '!', '\n'};
        core.tarvoCommunicationQueue()->sync([&] {
            ASSERT_EQ(lib.libtarvo_mkdir("/Docs"), 0);
            ASSERT_EQ(lib.libtarvo_mkdir("/Docs/in"), 0);
            tarvo_FileInfo info;
            ASSERT_EQ(lib.libtarvo_createfile("/Docs/in/note.txt", content, &info), 0);
            EXPECT_EQ(info.size, content.size());

            std::vector<TarvoDirInfo> listing;
            ASSERT_EQ(lib.libtarvo_getdir(std::nullopt, false, &listing), 0);
            EXPECT_EQ(names(listing), std::vector<std::string>{"Docs"});
            listing.clear();
            ASSERT_EQ(lib.libtarvo_getdir(std::string("/Docs/in"), true, &listing), 0);
            ASSERT_EQ(names(listing), std::vector<std::string>{"note.txt"});
            EXPECT_TRUE(listing[0].timeModified.has_value());

            std::optional<TarvoData> read;
            EXPECT_GT(lib.libtarvo_getentirefile("/Docs/in/note.txt", &read), 0);
            ASSERT_TRUE(read);
            EXPECT_EQ(*read, content);
            TarvoData block(8);
            EXPECT_GT(lib.libtarvo_readfile("/Docs/in/note.txt", 7, &block), 0);
            EXPECT_EQ(std::string(block.begin(), block.end()), "with key");

            std::optional<std::vector<TarvoHistoryEntry>> history;
            ASSERT_EQ(lib.libtarvo_getevaulthistory("Docs", std::nullopt, std::nullopt, &history), 0);
            ASSERT_TRUE(history);
            EXPECT_FALSE(history->empty());
        });

        // The transfers fed the rate accumulators.
        EXPECT_EQ(core.lastSendRate().bytes(), static_cast<int64_t>(content.size()));
        EXPECT_GT(core.lastRecvRate().bytes(), 0);

        // A new session lists the vault at authentication.
        core.inittarvo();
        ASSERT_TRUE(core.connect());
        vaults.clear();
        core.setPassword("2468");
        core.tarvoCommunicationQueue()->sync([&] { status = core.tarvoLib()->libtarvo_auth("2468", &vaults); });
        ASSERT_EQ(status, 0);
        EXPECT_EQ(names(vaults), std::vector<std::string>{"Docs"});

        core.cleanup();
        EXPECT_FALSE(core.tarvoLib());
        halvane::dispatch::drain();
    });
}
