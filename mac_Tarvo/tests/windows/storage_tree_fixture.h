// Storage trees in the core's table for the pane tests. StorageCoreTest
// gives an empty storage root and `add`; StorageTreeTest the small tree
// "/" > vault "Docs" > folders "a" (with "a/inner"), "Trash" (with a
// trashed file "old.txt"), and file "b.txt".
#ifndef TARVO_STORAGE_TREE_FIXTURE_H
#define TARVO_STORAGE_TREE_FIXTURE_H

#include "windows_fixture.h"

#include <gtest/gtest.h>

class StorageCoreTest : public ::testing::Test {
protected:
    // Widgets that a test keeps as members need the application first.
    StorageCoreTest() { testApp(); }
    void SetUp() override
    {
        TarvoCore &core = TarvoCore::sharedInstance();
        core.removeAllObjects();
        core.createObjectTable();
        root = TarvoTreeNode::tarvoTreeNodeWithType(0, "/");
        core.setTarvoRoot(root);
    }
    void TearDown() override
    {
        TarvoCore::sharedInstance().setRightRoot(nullptr);
        TarvoCore::sharedInstance().setTarvoRoot(nullptr);
        TarvoCore::sharedInstance().removeAllObjects();
        halvane::dispatch::runMainQueuePending();
    }
    TarvoTreeNodePtr add(const TarvoTreeNodePtr &parent, uint32_t type, const std::string &name)
    {
        auto node = TarvoTreeNode::tarvoTreeNodeWithType(type, name);
        node->coreObject()->connectionStatus = TarvoStatusDone;
        EXPECT_TRUE(parent->addNode(node));
        root->fillIndexPath();
        return node;
    }
    static TarvoObjectKey keyOf(const TarvoTreeNodePtr &node) { return node->coreObject()->key(); }

    TarvoTreeNodePtr root;
};

class StorageTreeTest : public StorageCoreTest {
protected:
    void SetUp() override
    {
        StorageCoreTest::SetUp();
        vault = add(root, 1, "Docs");
        a = add(vault, 2, "a");
        inner = add(a, 2, "inner");
        trash = add(vault, 2, "Trash");
        old = add(trash, 3, "old.txt");
        b = add(vault, 3, "b.txt");
    }

    TarvoTreeNodePtr vault, a, inner, trash, old, b;
};

#endif
