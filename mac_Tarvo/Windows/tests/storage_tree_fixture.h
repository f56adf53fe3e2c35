// A small storage tree in the core's table for the pane tests:
// "/" > vault "Docs" > folders "a" (with "a/inner"), "Trash" (with a
// trashed file "old.txt"), and file "b.txt".
#ifndef TARVO_STORAGE_TREE_FIXTURE_H
#define TARVO_STORAGE_TREE_FIXTURE_H

#include "windows_fixture.h"

#include <gtest/gtest.h>

// Each test starts from an emptied object table and a fresh tree whose root is set in the core
// before any child is added.
class StorageTreeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        testApp();
        TarvoCore &core = TarvoCore::sharedInstance();
        core.removeAllObjects();
        core.createObjectTable();
        root = TarvoTreeNode::tarvoTreeNodeWithType(0, "/");
        core.setTarvoRoot(root);
        vault = add(root, 1, "Docs");
        a = add(vault, 2, "a");
        inner = add(a, 2, "inner");
        trash = add(vault, 2, "Trash");
        old = add(trash, 3, "old.txt");
        b = add(vault, 3, "b.txt");
    }
    void TearDown() override
    {
        TarvoCore::sharedInstance().setRightRoot(nullptr);
        TarvoCore::sharedInstance().setTarvoRoot(nullptr);
        TarvoCore::sharedInstance().removeAllObjects();
        // Runs the main-queue work still pending after clearing the core, so work queued during
        // one test does not run in the next.
        halvane::dispatch::runMainQueuePending();
    }
    // Marks each new node's connection status as done and expects addNode to accept it.
    TarvoTreeNodePtr add(const TarvoTreeNodePtr &parent, uint32_t type, const std::string &name)
    {
        auto node = TarvoTreeNode::tarvoTreeNodeWithType(type, name);
        node->coreObject()->connectionStatus = TarvoStatusDone;
        EXPECT_TRUE(parent->addNode(node));
        // After each insertion, index paths are refilled from the root over the whole tree.
        root->fillIndexPath();
        return node;
    }
    static TarvoObjectKey keyOf(const TarvoTreeNodePtr &node) { return node->coreObject()->key(); }

    TarvoTreeNodePtr root, vault, a, inner, trash, old, b;
};

#endif
