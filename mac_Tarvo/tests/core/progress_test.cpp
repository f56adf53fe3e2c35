// Operation records, progress actions, status messages and the clipboard
// form of storage nodes.
#include "TarvoCore.h"
#include "TarvoCoreOperationInfo.h"
#include "TarvoNotification.h"
#include "TarvoPasteboard.h"
#include "tarvo_core_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace dispatch = halvane::dispatch;

namespace {

class ProgressTest : public tarvotest::CoreTest {
protected:
    void SetUp() override
    {
        CoreTest::SetUp();
        TarvoCore &core = TarvoCore::sharedInstance();
        core.removeAllObjects();
        core.createObjectTable();
        root = TarvoTreeNode::tarvoTreeNodeWithType(0, "/");
        core.setTarvoRoot(root);
        vault = TarvoTreeNode::tarvoTreeNodeWithType(1, "V");
        root->addNode(vault);
        root->fillIndexPath();
        auto &center = halvane::notify::Center::defaultCenter();
        center.addObserver(this, TarvostatusMessage, nullptr, [this](const auto &n) {
            messages.push_back(n.object ? std::optional(*static_cast<const TarvoColorString *>(n.object))
                                        : std::nullopt);
        });
        center.addObserver(this, TarvorefreshFileView, nullptr, [this](const auto &) { ++refreshes; });
    }
    void TearDown() override
    {
        dispatch::runMainQueuePending();
        halvane::notify::Center::defaultCenter().removeOwner(this);
        TarvoCore::sharedInstance().removeAllObjects();
        CoreTest::TearDown();
    }
    TarvoTreeNodePtr file(const std::string &name, uint32_t status)
    {
        auto node = TarvoTreeNode::tarvoTreeNodeWithType(3, name);
        node->coreObject()->connectionStatus = status;
        vault->addNode(node);
        vault->fillIndexPath();
        return node;
    }

    TarvoTreeNodePtr root, vault;
    std::vector<std::optional<TarvoColorString>> messages;
    int refreshes = 0;
};

}  // namespace

TEST_F(ProgressTest, ProgressActionsAdvanceOncePerTickAndStopAtOneHundred)
{
    auto busy = file("big.bin", TarvoStatusInProcess);
    auto done = file("done.bin", TarvoStatusDone);
    const auto key = *busy->key();

    TarvoCoreTimeAction::addActionForKey_msg_progress_percentRate(key, "Uploading big.bin", 99.5, 0);
    EXPECT_EQ(TarvoCoreTimeAction::count(), 0u);
    EXPECT_EQ(refreshes, 0);

    TarvoCoreTimeAction::addActionForKey_msg_progress_percentRate(key, "Uploading big.bin", 90, 1);
    TarvoCoreTimeAction::addActionForKey_msg_progress_percentRate(key, "Uploading big.bin", 99.5, 2);
    EXPECT_EQ(TarvoCoreTimeAction::count(), 1u);
    EXPECT_EQ(refreshes, 2);
    EXPECT_DOUBLE_EQ(busy->coreObject()->connectionProgress, 99.5);

    EXPECT_TRUE(TarvoCoreTimeAction::applyActions());
    EXPECT_DOUBLE_EQ(busy->coreObject()->connectionProgress, 100.0);
    dispatch::runMainQueuePending();
    // Each report of the transfer and each tick tell the progress as it is.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], TarvoColorString("Uploading big.bin (90.0%)", TarvoColorBlue));
    EXPECT_EQ(messages[1], TarvoColorString("Uploading big.bin (99.5%)", TarvoColorBlue));
    EXPECT_EQ(messages[2], TarvoColorString("Uploading big.bin (100.0%)", TarvoColorBlue));

    // A finished object's action goes at the next tick and moves nothing.
    TarvoCoreTimeAction::removeActionForKey(key);
    TarvoCoreTimeAction::addActionForKey_msg_progress_percentRate(*done->key(), std::nullopt, 40, 5);
    EXPECT_FALSE(TarvoCoreTimeAction::applyActions());
    EXPECT_DOUBLE_EQ(done->coreObject()->connectionProgress, 40);
    EXPECT_EQ(TarvoCoreTimeAction::count(), 0u);
}

TEST_F(ProgressTest, OperationRecordAndItsGroupID)
{
    const auto info = TarvoCoreOperationInfo::createWithString_sender("Upload", nullptr);
    EXPECT_EQ(info->msg, "Upload");
    EXPECT_EQ(info->replaceAction, TarvoReplaceAsk);
    EXPECT_FALSE(info->isMoveOperation);
    // 7 March 2014, 07:35:38 UTC is group 0; a day later 86400.
    EXPECT_EQ(TarvoCoreOperationInfo::groupIDForTime(1394177738.0), "0");
    EXPECT_EQ(TarvoCoreOperationInfo::groupIDForTime(1394177738.0 + 86400.4), "86400");
    EXPECT_EQ(info->groupID, TarvoCoreOperationInfo::groupIDForTime(info->startedTime));
}

TEST_F(ProgressTest, StatusMessagesGoOutFromTheMainQueueInOrder)
{
    std::thread worker([] {
        TarvoColorString::postMessageString_color("first", std::nullopt);
        TarvoColorString::postErrorString(std::nullopt);
        TarvoColorString::clearMessageString();
    });
    worker.join();
    EXPECT_TRUE(messages.empty());  // nothing is posted on the worker
    dispatch::runMainQueuePending();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], TarvoColorString("first", TarvoColorBlack));
    EXPECT_EQ(messages[1], TarvoColorString("", TarvoColorRed));
    EXPECT_EQ(messages[2], std::nullopt);

    // Plain posts: nothing without a name or a sender; no user info without a key.
    std::vector<bool> withKey;
    halvane::notify::Center::defaultCenter().addObserver(
        this, "TarvoTest", nullptr, [&](const auto &n) { withKey.push_back(n.userInfo.count("key") != 0); });
    TarvoNotification::postNotification_object_key("", this, 1);
    TarvoNotification::postNotification_object_key("TarvoTest", nullptr, 1);
    TarvoNotification::postNotification_object_key("TarvoTest", this, std::nullopt);
    TarvoNotification::postNotification_object_key("TarvoTest", this, 5);
    EXPECT_EQ(withKey, (std::vector<bool>{false, true}));
}

TEST_F(ProgressTest, ClipboardCarriesPathsOfEditableNodes)
{
    auto a = file("a.txt", TarvoStatusDone);
    auto b = file("b.txt", TarvoStatusDone);
    a->coreObject()->sizeEncrypted = 77;
    auto busy = file("busy.txt", TarvoStatusInProcess);
    EXPECT_TRUE(TarvoPasteboardWritableTypes(vault).empty());
    EXPECT_TRUE(TarvoPasteboardWritableTypes(busy).empty());
    EXPECT_EQ(TarvoPasteboardWrite({vault}), nullptr);

    const auto data = TarvoPasteboardWrite({a, vault, b, busy});
    ASSERT_TRUE(data);
    EXPECT_EQ(data->text().toStdString(), "/V/a.txt\n/V/b.txt\n");
    EXPECT_EQ(data->data(TarvoCustomOutlineViewPboardType).toStdString(), "/V/a.txt\n/V/b.txt\n");

    // Reading gives copies outside the tree, and a text for unknown paths.
    QMimeData text;
    text.setText("/V/a.txt\n/V/none.txt\n");
    const auto nodes = TarvoPasteboardRead(text);
    ASSERT_EQ(nodes.size(), 2u);
    const auto copy = nodes[0]->coreObject();
    EXPECT_EQ(copy->name(), "a.txt");
    EXPECT_EQ(copy->tag, static_cast<int32_t>(*a->key()));
    EXPECT_EQ(copy->sizeEncrypted, 77u);
    EXPECT_EQ(copy->lastOperation, TarvoOperationLocal);
    EXPECT_EQ(nodes[0]->hashObject(), nullptr);
    EXPECT_EQ(TarvoCore::sharedInstance().objectForKey(copy->key()), nullptr);
    EXPECT_TRUE(nodes[1]->coreObject()->isString());
    EXPECT_EQ(nodes[1]->coreObject()->connectionStatus, TarvoStatusLocal);
    EXPECT_TRUE(log->contains("Pasteboard string object: /V/none.txt"));

    // Local files by URL.
    const std::string local = dir.path() + "/photo.jpg";
    std::ofstream(local) << "12345";
    QMimeData urls;
    urls.setUrls(
        {QUrl::fromLocalFile(QString::fromStdString(local)), QUrl::fromLocalFile(QString::fromStdString(dir.path()))});
    const auto localNodes = TarvoPasteboardRead(urls);
    ASSERT_EQ(localNodes.size(), 2u);
    EXPECT_TRUE(localNodes[0]->isFile());
    EXPECT_EQ(localNodes[0]->coreObject()->sizeEncrypted, 5u);
    EXPECT_EQ(localNodes[0]->coreObject()->fileURL, local);
    EXPECT_EQ(localNodes[0]->coreObject()->tag, -1);
    EXPECT_TRUE(localNodes[1]->isFolder());
}
