// The storage object model and tree: child orders, paths, free names,
// removals with the object table kept in step, and sizes.
#include "TarvoCore.h"
#include "TarvoDispatch.h"
#include "tarvo_core_fixture.h"

#include <gtest/gtest.h>

#include <fstream>

namespace dispatch = halvane::dispatch;

namespace {

class TreeTest : public tarvotest::CoreTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up first; then every object left by an earlier test is removed
        // and a new object table is made, so keys, counts and index paths start from an empty tree
        // in each test.
        CoreTest::SetUp();
        TarvoCore &core = TarvoCore::sharedInstance();
        core.removeAllObjects();
        core.createObjectTable();
        // The root is type 0 named "/"; its path() is "/" and objectForKey(0) finds it, as
        // PathsAndLookups checks.
        root = TarvoTreeNode::tarvoTreeNodeWithType(0, "/");
        // Installed as the core's tree root, which the static lookups objectForPath and
        // objectForKey start from.
        core.setTarvoRoot(root);
        // Showing hidden items is a static setting that ChildOrdersByNameTimeAndSize turns on, so
        // it is reset here; otherwise hidden names would sort among the others in later tests.
        TarvoTreeNode::setShowHiddenItems(false);
    }
    void TearDown() override
    {
        // Pending main-queue work, such as the status messages posted during removals, runs while
        // the objects still exist, before they are all removed.
        dispatch::runMainQueuePending();
        TarvoCore::sharedInstance().removeAllObjects();
        CoreTest::TearDown();
    }

    // Builds a child with a known encrypted size and modified time (default 1000 seconds) and
    // status Done, so its size counts in size orders and fullSize; an InProcess or NotRead status
    // instead makes the size unknown (-1).
    TarvoTreeNodePtr add(const TarvoTreeNodePtr &parent, TarvoObjectType type, const std::string &name,
                         uint64_t size = 0, int64_t modified = 1000)
    {
        auto node = TarvoTreeNode::tarvoTreeNodeWithType(static_cast<uint32_t>(type), name);
        auto object = node->coreObject();
        object->sizeEncrypted = size;
        object->timeModified = TarvoDateFromSeconds(modified);
        object->connectionStatus = TarvoStatusDone;
        // EXPECT rather than ASSERT: a refused add (for example a taken name) is recorded as a
        // failure, but the node is still returned.
        EXPECT_TRUE(parent->addNode(node));
        // The parent is renumbered after each add, so index paths and tags can be checked right
        // after calling add.
        parent->fillIndexPath();
        return node;
    }
    // Lists the children's names in the order that sort code gives, asking
    // childNodeAtIndex_sortedBy for each row from 0 to the child count minus one.
    static std::vector<std::string> names(const TarvoTreeNodePtr &folder, int64_t code)
    {
        std::vector<std::string> out;
        for (size_t row = 0; row < folder->childNodes().size(); ++row)
            out.push_back(folder->childNodeAtIndex_sortedBy(static_cast<int64_t>(row), code)->coreObject()->name());
        return out;
    }

    TarvoTreeNodePtr root;
};

using Names = std::vector<std::string>;

}  // namespace

// Codes 0 and 1 order by name with folders first, 2 by modified time from oldest, 3 by size from
// smallest, and a negative code reverses the whole list; hidden children sort last unless shown.
TEST_F(TreeTest, ChildOrdersByNameTimeAndSize)
{
    auto vault = add(root, TarvoObjectType::Vault, "V");
    add(vault, TarvoObjectType::File, "b", 300, 5000);
    add(vault, TarvoObjectType::File, "A", 100, 7000);
    add(vault, TarvoObjectType::Folder, "z", 0, 6000);
    add(vault, TarvoObjectType::File, ".profile", 50, 1);
    // Its size, 999, is the largest set here, but InProcess makes it count as unknown.
    const auto reading = add(vault, TarvoObjectType::File, "c", 999, 9000);
    reading->coreObject()->connectionStatus = TarvoStatusInProcess;  // size not known yet: -1
    // Renumbered after the status change, before any order is read.
    vault->fillIndexPath();

    // Worked case for code 3: c counts as -1, then z 0, A 100, b 300, with the hidden .profile
    // last; code -3 reverses all five, so .profile comes first. For code 2 the times 5000, 6000,
    // 7000, 9000 give b, z, A, c.
    const struct {
        int64_t code;
        Names expected;
    } cases[] = {
        {1, {"z", "A", "b", "c", ".profile"}},  {0, {"z", "A", "b", "c", ".profile"}},
        {-1, {".profile", "c", "b", "A", "z"}}, {2, {"b", "z", "A", "c", ".profile"}},
        {-2, {".profile", "c", "A", "z", "b"}}, {3, {"c", "z", "A", "b", ".profile"}},
        {-3, {".profile", "b", "A", "z", "c"}},
    };
    for (const auto &c : cases) {
        // SCOPED_TRACE adds the sort code to any failure message.
        SCOPED_TRACE(c.code);
        EXPECT_EQ(names(vault, c.code), c.expected);
    }
    // Tags are the name-order positions.
    for (size_t i = 0; i < vault->childNodes().size(); ++i)
        EXPECT_EQ(vault->childNodes()[i]->coreObject()->tag, static_cast<int32_t>(i));

    // Shown hidden items sort among the others by type and name.
    TarvoTreeNode::setShowHiddenItems(true);
    // The new static setting only shows in the orders after the folder is renumbered.
    vault->fillIndexPath();
    EXPECT_EQ(names(vault, 1), (Names{"z", ".profile", "A", "b", "c"}));  // punctuation first
    EXPECT_EQ(names(vault, 2).front(), ".profile");                       // oldest first, no longer last
}

// With a single child no time or size order is kept, yet every code still maps row 0 to that
// child, and rows 1 and -1 are out of range and give nullptr.
TEST_F(TreeTest, FolderWithOneChildHasNoOrderArrays)
{
    auto vault = add(root, TarvoObjectType::Vault, "V");
    add(vault, TarvoObjectType::File, "only");
    EXPECT_FALSE(vault->indexesTimeModified);
    EXPECT_FALSE(vault->indexesSize);
    for (int64_t code : {-3, -2, -1, 0, 1, 2, 3})
        EXPECT_EQ(vault->childNodeAtIndex_sortedBy(0, code)->coreObject()->name(), "only") << code;
    EXPECT_EQ(vault->childNodeAtIndex_sortedBy(1, 1), nullptr);
    EXPECT_EQ(vault->childNodeAtIndex_sortedBy(-1, 1), nullptr);
}

// Files get "(n)" before their last extension with no space, names without an extension (including
// a leading-dot name) get " (n)", and the count goes up past taken numbers. Name checks are
// case-sensitive, so "Report.pdf" is free beside "report.pdf"; an empty name comes back empty.
TEST_F(TreeTest, FreeNames)
{
    const struct {
        Names existing;
        std::string wanted;
        std::optional<std::string> expected;
    } cases[] = {
        {{"report.pdf", "report(1).pdf"}, "report.pdf", "report(2).pdf"},
        {{"Folder"}, "Folder", "Folder (1)"},
        {{".config"}, ".config", ".config (1)"},
        {{"report.pdf"}, "Report.pdf", "Report.pdf"},
        {{"archive.tar.gz", "archive.tar(1).gz"}, "archive.tar.gz", "archive.tar(2).gz"},
        {{"x", "x (1)", "x (2)"}, "x", "x (3)"},
        {{"free"}, "", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.wanted);
        // A fresh, detached type-2 folder for each case keeps the children of earlier cases out of
        // the name check.
        auto folder = TarvoTreeNode::tarvoTreeNodeWithType(2, "F");
        for (const auto &n : c.existing)
            folder->addNode(TarvoTreeNode::tarvoTreeNodeWithType(3, n));
        EXPECT_EQ(folder->getUntakenNameWith(c.wanted), c.expected);
    }
    // With no name given, no free name is made.
    EXPECT_EQ(root->getUntakenNameWith(std::nullopt), std::nullopt);
}

// Paths are absolute from the root; lookups take one trailing slash but not two, reject empty
// segments, relative paths and names in the wrong case, and give nullptr for any miss or a missing
// path.
TEST_F(TreeTest, PathsAndLookups)
{
    auto vault = add(root, TarvoObjectType::Vault, "V");
    auto folder = add(vault, TarvoObjectType::Folder, "F");
    auto file = add(folder, TarvoObjectType::File, "f");
    EXPECT_EQ(root->path(), "/");
    EXPECT_EQ(vault->path(), "/V");
    EXPECT_EQ(file->path(), "/V/F/f");
    EXPECT_EQ(folder->createPathWithChildName("new"), "/V/F/new");

    const struct {
        std::optional<std::string> path;
        TarvoTreeNodePtr expected;
    } cases[] = {
        {"/", root},         {"/V", vault},   {"/V/", vault},          {"/V/F/f", file},
        {"V/F", nullptr},    {"", nullptr},   {std::nullopt, nullptr}, {"/V//F", nullptr},
        {"/V/F/g", nullptr}, {"/v", nullptr}, {"/V/F/f//", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.value_or("(none)"));
        EXPECT_EQ(TarvoTreeNode::objectForPath(c.path), c.expected);
    }

    // key() is optional, and objectForKey takes it as given; key 0 is the root's.
    EXPECT_EQ(TarvoTreeNode::objectForKey(file->key()), file);
    EXPECT_EQ(TarvoTreeNode::objectForKey(0), root);
    // The root's own position is not part of the string: 0.0.0 is the vault at 0, F at 0 and f at
    // 0.
    EXPECT_EQ(file->hashObject()->indexPathString(), "0.0.0");
    // From the root the result is absolute with a leading slash; from another node it starts with
    // that node's name and no slash, an empty index path gives just that name, and a position past
    // the children gives nullopt.
    EXPECT_EQ(root->pathByIndexPath(TarvoIndexPath({0, 0, 0})), "/V/F/f");
    EXPECT_EQ(vault->pathByIndexPath(TarvoIndexPath({0})), "V/F");
    EXPECT_EQ(vault->pathByIndexPath(TarvoIndexPath()), "V");
    EXPECT_EQ(root->pathByIndexPath(TarvoIndexPath({3})), std::nullopt);

    // A node counts as its own descendant; no index path gives false, and the empty one (the
    // root's) contains every node.
    EXPECT_TRUE(file->isDescendantOf(file));
    EXPECT_TRUE(file->isDescendantOf(vault));
    EXPECT_FALSE(vault->isDescendantOf(file));
    EXPECT_FALSE(file->isDescendantOfIndexPath(std::nullopt));
    EXPECT_TRUE(file->isDescendantOfIndexPath(TarvoIndexPath()));
}

// Large folders are looked up through a name index: every change of a
// child (add, rename, removal, move, many renames elsewhere) must show in
// the next lookup exactly as a search of the children would find it.
TEST_F(TreeTest, LookupsByNameInALargeFolderFollowEveryChange)
{
    // Forty children make Big large enough to be looked up through its name index, per the comment
    // above.
    auto vault = add(root, TarvoObjectType::Vault, "V");
    auto big = add(vault, TarvoObjectType::Folder, "Big");
    auto other = add(vault, TarvoObjectType::Folder, "Other");
    std::vector<TarvoTreeNodePtr> kids;
    for (int i = 0; i < 40; ++i)
        kids.push_back(add(big, TarvoObjectType::File, "n" + std::to_string(i)));
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(big->findChildNodeByName("n" + std::to_string(i)), kids[static_cast<size_t>(i)]);
    EXPECT_EQ(big->findChildNodeByName("zz"), nullptr);

    auto late = add(big, TarvoObjectType::File, "late");
    // Renamed through the core object, not through the folder; the folder is renumbered
    // afterwards.
    kids[5]->coreObject()->setName("renamed");
    big->fillIndexPath();
    ASSERT_TRUE(big->removeNode(kids[7]));
    // Detached and then added to Other, so n8 leaves Big but is still found in Other.
    ASSERT_TRUE(kids[8]->detachNodeFromParent());
    ASSERT_TRUE(other->addNode(kids[8]));
    // More renames than are remembered, then one more in the large folder.
    auto scratch = add(other, TarvoObjectType::File, "s");
    // A hundred renames in another folder, more than are remembered, before the two renames below
    // in Big.
    for (int i = 0; i < 100; ++i)
        scratch->coreObject()->setName("s" + std::to_string(i));
    // No renumbering follows these two renames, so the lookups below must see them anyway; zz was
    // looked up and missed before, and that miss must not be kept.
    kids[9]->coreObject()->setName("again");
    kids[10]->coreObject()->setName("zz");

    const struct {
        const char *name;
        TarvoTreeNodePtr expected;
    } cases[] = {
        {"late", late},     {"renamed", kids[5]}, {"n5", nullptr},  {"n7", nullptr},  {"n8", nullptr},
        {"again", kids[9]}, {"n9", nullptr},      {"zz", kids[10]}, {"n10", nullptr}, {"n39", kids[39]},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(big->findChildNodeByName(std::string(c.name)), c.expected);
        // The path walk must agree with the direct child search for every case, both hits and
        // misses.
        EXPECT_EQ(TarvoTreeNode::objectForPath(std::string("/V/Big/") + c.name), c.expected);
    }
    EXPECT_EQ(other->findChildNodeByName("n8"), kids[8]);
    // A name taken again after its first holder left.
    ASSERT_TRUE(big->removeNode(late));
    // The new holder of "late" is found, not the removed node.
    auto again = add(big, TarvoObjectType::Folder, "late");
    EXPECT_EQ(big->findChildNodeByName("late"), again);
}

// Paths deeper than the positions kept in place behave as short ones.
TEST_F(TreeTest, DeepIndexPaths)
{
    // Each level gets a folder "a" first, which sorts before "d<n>", so every d folder sits at
    // position 1 and the path grows to 12 positions: 0 for V, ten 1s, and 0 for the leaf.
    TarvoTreeNodePtr node = add(root, TarvoObjectType::Vault, "V");
    std::string path = "/V";
    for (int depth = 0; depth < 10; ++depth) {
        add(node, TarvoObjectType::Folder, "a");  // so each folder sits at position 1
        node = add(node, TarvoObjectType::Folder, "d" + std::to_string(depth));
        path += "/d" + std::to_string(depth);
    }
    const auto leaf = add(node, TarvoObjectType::File, "leaf");
    EXPECT_EQ(leaf->hashObject()->indexPathString(), "0.1.1.1.1.1.1.1.1.1.1.0");
    EXPECT_EQ(root->pathByIndexPath(*leaf->hashObject()->indexPath), path + "/leaf");
    EXPECT_EQ(TarvoTreeNode::objectForKey(leaf->key()), leaf);
    EXPECT_TRUE(leaf->isDescendantOf(node));
    // The leaf lies under node's index path, but not the other way round.
    EXPECT_TRUE(leaf->isDescendantOfIndexPath(node->hashObject()->indexPath));
    EXPECT_FALSE(node->isDescendantOfIndexPath(leaf->hashObject()->indexPath));
    // An index path built from a plain vector compares equal to the stored one, however long it
    // is.
    EXPECT_EQ(TarvoIndexPath(std::vector<uint32_t>{0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}),
              *leaf->hashObject()->indexPath);
}

TEST_F(TreeTest, IndexPathsFollowEveryChangeOfShape)
{
    auto vault = add(root, TarvoObjectType::Vault, "V");
    auto b = add(vault, TarvoObjectType::Folder, "b");
    auto inB = add(b, TarvoObjectType::File, "inside");
    // Adding a places it at position 0, so b's path changes from 0.0 to 0.1 and inB's along with
    // it.
    auto a = add(vault, TarvoObjectType::Folder, "a");  // sorts before b: b and its child move
    EXPECT_EQ(b->hashObject()->indexPathString(), "0.1");
    EXPECT_EQ(inB->hashObject()->indexPathString(), "0.1.0");
    EXPECT_EQ(a->hashObject()->indexPathString(), "0.0");
    // countFolders counts folder children: a and b.
    EXPECT_EQ(vault->coreObject()->countFolders, 2u);

    // Removing a moves b and its child back to position 0, lowers the count, and drops a's entry
    // from the object table.
    ASSERT_TRUE(vault->removeNode(a));
    EXPECT_EQ(b->hashObject()->indexPathString(), "0.0");
    EXPECT_EQ(inB->hashObject()->indexPathString(), "0.0.0");
    EXPECT_EQ(vault->coreObject()->countFolders, 1u);
    EXPECT_EQ(TarvoCore::sharedInstance().objectForKey(a->representedKey()), nullptr);

    // Every entry agrees with its node after the changes.
    for (const auto &node : {vault, b, inB})
        EXPECT_EQ(node->hashObject()->treeNode(), node);
}

// A burst of single adds and removes in a large folder places each child
// without sorting them all again; the result must be the one a full sort
// gives: order, tags, every entry's index path, and the subfolders' own
// children moved along with them.
TEST_F(TreeTest, SingleAddsAndRemovesMatchAFullSort)
{
    // Three hundred children, with one file inside each folder, are added one at a time, then four
    // are removed; the result is compared with a full sort of the same folder.
    auto vault = add(root, TarvoObjectType::Vault, "V");
    // Names in a scrambled order, with case, digits, hidden names and folders.
    std::vector<TarvoTreeNodePtr> nodes;
    std::vector<std::pair<size_t, TarvoTreeNodePtr>> inner;  // a folder's index in nodes, its child
    for (int i = 0; i < 300; ++i) {
        // 7919 shares no factor with 300, so k runs over every value 0..299 once and the names are
        // all different. For i = 1: k = 119, which is 17 × 7, so a folder; 119 % 3 = 2 gives
        // "f119"; 119 % 23 = 4, so not hidden.
        const int k = (i * 7919) % 300;
        const bool folder = k % 17 == 0;
        std::string name = (k % 3 == 0 ? "File" : k % 3 == 1 ? "file" : "f") + std::to_string(k);
        if (k % 23 == 0)
            name = "." + name;
        // Sizes 300 - k run from 1 to 300, and times take only five values, 1000 to 1004, so the
        // time order has many ties.
        auto node = add(vault, folder ? TarvoObjectType::Folder : TarvoObjectType::File, name, 300 - k, 1000 + k % 5);
        nodes.push_back(node);
        if (folder)
            inner.emplace_back(nodes.size() - 1, add(node, TarvoObjectType::File, "in" + std::to_string(k)));
    }
    // Removes from the front, middle and back, each renumbering once.
    for (size_t i : {size_t{0}, size_t{150}, size_t{299}, size_t{17}}) {
        ASSERT_TRUE(vault->removeNode(nodes[i]));
        // Resetting and dropping the inner entries of a removed folder keeps look() from reading
        // removed nodes.
        nodes[i].reset();
        std::erase_if(inner, [i](const auto &entry) { return entry.first == i; });
    }

    struct Seen {
        std::vector<TarvoTreeNodePtr> order;
        std::vector<std::string> paths, inner;
        std::vector<int32_t> tags;
        Names byTime, bySize;
    };
    // Records the order, index paths, tags and two orders (time from oldest, and size reversed),
    // and checks that each table entry points back to its node.
    auto look = [&] {
        Seen seen;
        for (const auto &child : vault->childNodes()) {
            seen.order.push_back(child);
            seen.paths.push_back(child->hashObject()->indexPathString());
            seen.tags.push_back(child->coreObject()->tag);
            // The table finds each node through its entry.
            EXPECT_EQ(child->hashObject()->treeNode(), child);
        }
        for (const auto &[folder, node] : inner) {
            seen.inner.push_back(node->hashObject()->indexPathString());
            EXPECT_EQ(node->hashObject()->treeNode(), node);
        }
        seen.byTime = names(vault, 2);
        seen.bySize = names(vault, -3);
        return seen;
    };
    const Seen incremental = look();
    ASSERT_EQ(incremental.order.size(), 296u);
    // After the adds and removes, each child's index path is 0.i and its tag is i, its sorted
    // position.
    for (size_t i = 0; i < incremental.paths.size(); ++i) {
        EXPECT_EQ(incremental.paths[i], "0." + std::to_string(i));
        EXPECT_EQ(incremental.tags[i], static_cast<int32_t>(i));
    }

    // invalidateOrders drops every kept order, so this renumbering sorts the folder fully; each
    // part must equal what the single adds and removes produced.
    TarvoTreeNode::invalidateOrders();
    vault->fillIndexPath();
    const Seen full = look();
    EXPECT_EQ(incremental.order, full.order);
    EXPECT_EQ(incremental.paths, full.paths);
    EXPECT_EQ(incremental.inner, full.inner);
    EXPECT_EQ(incremental.tags, full.tags);
    EXPECT_EQ(incremental.byTime, full.byTime);
    EXPECT_EQ(incremental.bySize, full.bySize);

    // A rename afterwards still moves the child (a hidden file becomes the
    // first shown file, right after the shown folders): the next
    // renumbering sorts.
    auto last = vault->childNodes().back();
    ASSERT_TRUE(last->isFile() && last->isHidden());
    size_t shownFolders = 0;
    // Counts the shown folders; a bool adds as 0 or 1.
    for (const auto &child : vault->childNodes())
        shownFolders += child->isFolder() && !child->isHidden();
    last->coreObject()->setName("AAA-first");
    // The flag is set again after the rename; "AAA-first" does not start with a dot, so the file
    // is shown and sorts first among the shown files, right after the shown folders.
    last->coreObject()->setHiddenFlag();
    vault->fillIndexPath();
    ASSERT_LT(shownFolders, vault->childNodes().size());
    EXPECT_EQ(vault->childNodes()[shownFolders], last);
    EXPECT_EQ(last->hashObject()->indexPathString(), "0." + std::to_string(shownFolders));
}

// A large folder keeps its last sort to place single adds; once it is down
// to one child nothing is kept, and growing again must still give the
// order a full sort gives, with every index path and tag in step.
TEST_F(TreeTest, AFolderEmptiedToOneChildAndFilledAgainMatchesAFullSort)
{
    auto vault = add(root, TarvoObjectType::Vault, "V");
    // k*13 % 40 gives a different number for every k from 0 to 39; the later names below add "x",
    // so they cannot match the one kept child.
    auto nameOf = [](int k) { return (k % 2 ? "File" : "file") + std::to_string((k * 13) % 40); };
    std::vector<TarvoTreeNodePtr> nodes;
    for (int k = 0; k < 24; ++k)
        nodes.push_back(add(vault, k % 5 == 0 ? TarvoObjectType::Folder : TarvoObjectType::File, nameOf(k)));
    // Saves the order as it was placed, forces a full sort, and compares; tags are compared only
    // when at least two children are left, since a folder with one child keeps no order data.
    auto check = [&](const std::string &step) {
        SCOPED_TRACE(step);
        const std::vector<TarvoTreeNodePtr> placed = vault->childNodes();
        TarvoTreeNode::invalidateOrders();
        vault->fillIndexPath();
        EXPECT_EQ(placed, vault->childNodes());
        for (size_t i = 0; i < placed.size(); ++i) {
            EXPECT_EQ(placed[i]->hashObject()->indexPathString(), "0." + std::to_string(i));
            if (placed.size() >= 2) {
                EXPECT_EQ(placed[i]->coreObject()->tag, static_cast<int32_t>(i));
            }
        }
    };
    // Down to one child, each removal renumbering the folder.
    for (size_t i = 0; i + 1 < nodes.size(); ++i) {
        ASSERT_TRUE(vault->removeNode(nodes[i]));
        check("removed " + std::to_string(i));
    }
    ASSERT_EQ(vault->childNodes().size(), 1u);
    // And up again one by one, hidden names and a folder among them.
    for (int k = 40; k < 64; ++k) {
        const std::string name = (k % 7 == 0 ? "." : "") + nameOf(k) + "x";
        add(vault, k % 9 == 0 ? TarvoObjectType::Folder : TarvoObjectType::File, name);
        check("added " + name);
    }
    EXPECT_EQ(vault->childNodes().size(), 25u);
}

// A taken name is refused and logged, leaving one child; a file takes no children.
TEST_F(TreeTest, AddingARefusesATakenName)
{
    auto vault = add(root, TarvoObjectType::Vault, "V");
    add(vault, TarvoObjectType::File, "same");
    auto twin = TarvoTreeNode::tarvoTreeNodeWithType(3, "same");
    EXPECT_FALSE(vault->addNode(twin));
    EXPECT_EQ(vault->childNodes().size(), 1u);
    EXPECT_TRUE(log->contains("addNode: node with name same already exist"));
    auto file = vault->childNodes()[0];
    EXPECT_FALSE(file->addNode(TarvoTreeNode::tarvoTreeNodeWithType(3, "below a file")));
}

// A removal is refused while an upload is running below the folder, and goes through when forced,
// cancelling the upload's process and running its final action.
TEST_F(TreeTest, RemovalRefusedWhileBusyAndForcedWithCancel)
{
    auto vault = add(root, TarvoObjectType::Vault, "V");
    auto folder = add(vault, TarvoObjectType::Folder, "F");
    auto sub = add(folder, TarvoObjectType::Folder, "sub");
    auto uploading = add(sub, TarvoObjectType::File, "big.bin");
    uploading->coreObject()->connectionStatus = TarvoStatusInProcess;
    uploading->coreObject()->lastOperation = TarvoOperationUpload;
    // key() is optional; the file has one once it is added.
    const auto uploadKey = *uploading->key();
    const size_t before = TarvoCore::sharedInstance().objectCount();

    std::vector<TarvoColorString> messages;
    std::vector<int64_t> willRemove;
    auto &center = halvane::notify::Center::defaultCenter();
    // Status messages carry a TarvoColorString as the notification object; notifications without
    // one are skipped.
    center.addObserver(this, TarvostatusMessage, nullptr, [&](const auto &n) {
        if (n.object)
            messages.push_back(*static_cast<const TarvoColorString *>(n.object));
    });
    // Records the key of each will-remove notification, or -1 if it has none.
    center.addObserver(this, TarvowillRemoveObject, nullptr,
                       [&](const auto &n) { willRemove.push_back(n.template value<int64_t>("key").value_or(-1)); });

    // The upload runs as a process of its group.
    bool uploadFinal = false;
    // Registers the upload as a running process for its key, so the removal below finds the file
    // busy.
    TarvoDispatch::init()->runAsyncForKey(uploadKey, std::nullopt, false, {}, {}, {}, {});
    TarvoDispatch::setFinalAction_forObject([&](const auto &) { uploadFinal = true; }, uploadKey);

    EXPECT_FALSE(TarvoTreeNode::removeAllSubNodes_force({folder}, false));
    // The refusal message is only seen after pending main-queue work has run.
    dispatch::runMainQueuePending();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], TarvoColorString("Unable to remove \"/V/F\"", TarvoColorRed));
    EXPECT_EQ(TarvoCore::sharedInstance().objectCount(), before);
    EXPECT_EQ(folder->childNodes().size(), 1u);
    // Though refused, the folder keeps its InProcess status and Remove operation.
    EXPECT_EQ(folder->coreObject()->connectionStatus, TarvoStatusInProcess);  // the marks stay
    EXPECT_EQ(folder->coreObject()->lastOperation, TarvoOperationRemove);

    EXPECT_TRUE(TarvoTreeNode::removeAllSubNodes_force({folder}, true));
    EXPECT_TRUE(uploadFinal);
    EXPECT_EQ(TarvoDispatch::numProcesses(), 0u);
    EXPECT_TRUE(folder->childNodes().empty());
    EXPECT_EQ(folder->coreObject()->countFolders, 0u);
    // Two objects leave the table, sub and big.bin; F stays but is empty.
    EXPECT_EQ(TarvoCore::sharedInstance().objectCount(), before - 2);
    EXPECT_EQ(TarvoCore::sharedInstance().objectForKey(uploadKey), nullptr);
    // Two notifications, both with F's key, one for each of the two calls, and none with the keys
    // of sub or big.bin.
    EXPECT_EQ(willRemove, (std::vector<int64_t>{*folder->key(), *folder->key()}));
    // Removes this test's observers, whose lambdas refer to local variables.
    center.removeOwner(this);
}

// Detaching clears the parent link and the parent's folder count, but the subtree keeps its table
// entries; a second detach fails, as there is no parent left.
TEST_F(TreeTest, DetachKeepsTheSubtreeAndItsEntries)
{
    auto vault = add(root, TarvoObjectType::Vault, "V");
    auto folder = add(vault, TarvoObjectType::Folder, "F");
    auto file = add(folder, TarvoObjectType::File, "f");
    ASSERT_TRUE(folder->detachNodeFromParent());
    EXPECT_EQ(folder->parentNode(), nullptr);
    EXPECT_EQ(vault->coreObject()->countFolders, 0u);
    EXPECT_NE(TarvoCore::sharedInstance().objectForKey(file->representedKey()), nullptr);
    EXPECT_FALSE(folder->detachNodeFromParent());
}

// fullSize adds up file sizes through subfolders (100 + 20 = 120) and becomes -1 once any file's
// size is unread.
TEST_F(TreeTest, FullSizeAndBlackFolders)
{
    auto vault = add(root, TarvoObjectType::Vault, "V");
    auto folder = add(vault, TarvoObjectType::Folder, "F");
    EXPECT_EQ(folder->fullSize(), 0);
    add(folder, TarvoObjectType::File, "a", 100);
    auto sub = add(folder, TarvoObjectType::Folder, "sub");
    add(sub, TarvoObjectType::File, "b", 20);
    EXPECT_EQ(folder->fullSize(), 120);
    auto unknown = add(sub, TarvoObjectType::File, "c", 5);
    unknown->coreObject()->connectionStatus = TarvoStatusNotRead;
    EXPECT_EQ(folder->fullSize(), -1);

    // Black (unread) folders by status.
    sub->coreObject()->connectionStatus = TarvoStatusFailed;
    // A folder is black when it failed and has no children, or while it is being read; a failed
    // file also counts, but an in-process create does not.
    EXPECT_FALSE(sub->isBlackFolder());  // failed, but it has children
    auto empty = add(folder, TarvoObjectType::Folder, "empty");
    empty->coreObject()->connectionStatus = TarvoStatusFailed;
    EXPECT_TRUE(empty->isBlackFolder());
    unknown->coreObject()->connectionStatus = TarvoStatusFailed;
    EXPECT_TRUE(unknown->isBlackFolder());  // a failed file
    empty->coreObject()->connectionStatus = TarvoStatusInProcess;
    empty->coreObject()->lastOperation = TarvoOperationRead;
    EXPECT_TRUE(empty->isBlackFolder());
    empty->coreObject()->lastOperation = TarvoOperationCreate;
    EXPECT_FALSE(empty->isBlackFolder());
    EXPECT_TRUE(folder->hasSubFolders());
    // The vault cannot be edited, but a folder inside it can.
    EXPECT_FALSE(vault->isEditable());
    EXPECT_TRUE(folder->isEditable());
}

TEST_F(TreeTest, ListingEntryBecomesANodeAndPendingNamesAreDecoded)
{
    auto vault = add(root, TarvoObjectType::Vault, "V");
    // Type 0 gives a file, with the size taken from the third argument; setTime's second value
    // becomes the modified time.
    TarvoDirInfo entry("a.txt", 0, 4096);
    entry.setTime(1700000000, 1700000100, 4096);
    auto node = vault->addChildNodeFromDirInfo(entry);
    ASSERT_TRUE(node->coreObject());
    EXPECT_TRUE(node->isFile());
    EXPECT_EQ(node->coreObject()->connectionStatus, TarvoStatusDone);
    EXPECT_EQ(node->coreObject()->sizeEncrypted, 4096u);
    EXPECT_EQ(TarvoSecondsFromDate(node->coreObject()->timeModified), 1700000100);
    // The new node has an index path at once, without renumbering.
    EXPECT_EQ(node->hashObject()->indexPathString(), "0.0");
    EXPECT_TRUE(log->contains("Added object: a.txt (4096 bytes)"));
    EXPECT_FALSE(node->coreObject()->mimicOP);

    // mimicOperation returns a pending name whose last path part, once listed, is decoded into the
    // operation and its target name; that node is hidden.
    const auto pending = TarvoCore::mimicOperation(
        TarvoOperationDictionary{{"source", "/V/a.txt"}, {"target", "/V/b.txt"}, {"operation", "rn"}});
    ASSERT_TRUE(pending);
    const size_t slash = pending->rfind('/');
    auto renamed = vault->addChildNodeFromDirInfo(TarvoDirInfo(pending->substr(slash + 1), 0, 1));
    EXPECT_EQ(renamed->coreObject()->mimicOP, "rn");
    EXPECT_EQ(renamed->coreObject()->targetName, "b.txt");
    EXPECT_TRUE(renamed->isHidden());
}

// ---- object model ----------------------------------------------------------------------

TEST_F(TreeTest, NewObjectsAreNormalised)
{
    // An unknown type becomes File; no name or an empty name becomes the same fixed name; a
    // leading '.' or "~." makes the name hidden, while a '~' alone or at the end does not.
    const struct {
        uint32_t type;
        std::optional<std::string> name;
        TarvoObjectType expectedType;
        std::string expectedName;
        bool hidden;
    } cases[] = {
        {7, std::nullopt, TarvoObjectType::File, "qzm", false},
        {2, "", TarvoObjectType::Folder, "qzm", false},
        {3, ".DS_Store", TarvoObjectType::File, ".DS_Store", true},
        {3, "~.x", TarvoObjectType::File, "~.x", true},
        {2, ".", TarvoObjectType::Folder, ".", true},
        {3, "~x", TarvoObjectType::File, "~x", false},
        {3, "x.~", TarvoObjectType::File, "x.~", false},
        {4, "text", TarvoObjectType::String, "text", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name.value_or("(none)"));
        auto object = TarvoCoreObject::tarvoCoreObjectWithType(c.type, c.name);
        EXPECT_EQ(object->type(), c.expectedType);
        EXPECT_EQ(object->name(), c.expectedName);
        EXPECT_EQ(object->isHidden(), c.hidden);
    }
}

TEST_F(TreeTest, SizeTexts)
{
    // 1511 is the largest size written in bytes; up to 1048575 stays in KB (1024.0 KB), and the
    // unit changes at 1048576. Short texts are padded for columns; the long style adds the byte
    // count for KB and above.
    const struct {
        uint64_t size;
        bool longStyle;
        std::string expected;
    } cases[] = {
        {1511, false, "1511 bytes"},
        {1511, true, "1511 bytes"},
        {1512, false, "  1.5 KB   "},
        {1048575, false, "1024.0 KB   "},
        {1048576, false, "  1.0 MB   "},
        {1048576, true, "  1.0 MB  (1048576 bytes)"},
        {1073741824, true, "  1.0 GB  (1073741824 bytes)"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TarvoDirInfo::sizeStr_longStyle(c.size, c.longStyle), c.expected) << c.size;
    // In a sentence (the summaries of transfers): the short text without
    // the blanks that align it in a column.
    const std::pair<uint64_t, std::string> inText[] = {
        {0, "0 bytes"}, {1511, "1511 bytes"}, {1512, "1.5 KB"}, {2400000, "2.3 MB"}, {1073741824, "1.0 GB"}};
    for (const auto &[size, text] : inText)
        EXPECT_EQ(TarvoDirInfo::sizeStr_inText(size), text) << size;

    auto object = TarvoCoreObject::tarvoCoreObjectWithType(3, "f");
    object->sizeEncrypted = 2048;
    object->connectionStatus = TarvoStatusInProcess;
    object->lastOperation = TarvoOperationRead;
    EXPECT_EQ(object->sizeStr(), "??");
    object->lastOperation = TarvoOperationUpload;
    EXPECT_EQ(object->sizeStr(), "  2.0 KB   ");
    object->sizeEncrypted = 0;
    EXPECT_EQ(object->sizeStr(), "--");
    EXPECT_EQ(TarvoCoreObject::tarvoCoreObjectWithType(1, "V")->sizeStr(), "");
}

TEST_F(TreeTest, ListingTimesAndRefresh)
{
    // Listing type 1 becomes type 2 (folder) and type 0 becomes 3 (file).
    TarvoDirInfo entry = TarvoDirInfo::initWithName_type_size("n", 1, 10);
    EXPECT_EQ(entry.type, 2);
    EXPECT_EQ(TarvoDirInfo::initWithName_type_size("n", 0, 10).type, 3);
    // A creation time of 1 is below 2 and is ignored; the size stays 10.
    entry.setTime(1, 500, 99);  // a creation time below 2 changes nothing
    EXPECT_FALSE(entry.timeCreated);
    EXPECT_EQ(entry.size, 10u);

    auto object = TarvoCoreObject::tarvoCoreObjectWithType(3, "n");
    object->sizeEncrypted = 10;
    // A listed size of zero keeps the known size and logs nothing; a different size replaces it
    // and logs the replacement.
    TarvoDirInfo same("n", 0, 0);  // zero size keeps the known size
    object->refreshFromDirInfo(same);
    EXPECT_EQ(object->sizeEncrypted, 10u);
    EXPECT_FALSE(log->contains("Replaced object with name: n"));
    TarvoDirInfo bigger("n", 0, 20);
    object->refreshFromDirInfo(bigger);
    EXPECT_EQ(object->sizeEncrypted, 20u);
    EXPECT_TRUE(log->contains("Replaced object with name: n"));
}

TEST_F(TreeTest, LocalCopies)
{
    auto object = TarvoCoreObject::tarvoCoreObjectWithType(3, "f");
    const std::string kept = dir.path() + "/kept";
    std::ofstream(kept) << "x";
    // Of three local copies only the first exists; the text shows the first and counts the others.
    object->metadataURL = std::vector<std::string>{kept, dir.path() + "/gone1", dir.path() + "/gone2"};
    EXPECT_EQ(object->metaDataURLString(), kept + "\nand 2 more");
    // The check drops missing copies and returns true while one is left; once none is left, the
    // list is cleared and there is no URL path.
    EXPECT_TRUE(object->checkMetaDataURL());
    EXPECT_EQ(object->metaDataURLString(), kept);
    std::remove(kept.c_str());
    EXPECT_FALSE(object->checkMetaDataURL());
    EXPECT_FALSE(object->metadataURL);
    EXPECT_EQ(object->getURLPath(), std::nullopt);
}
