// The one recording stand-in for the core's operations that the panes, their
// drops and the files view's commands share. Each call is kept twice: as one
// line of text with its keys and flags (`calls`), and as a record with its
// keys, paths, target, move flag and new name (`records`). Reads finish at
// once (unless runPosts is off); settings come from `settings`, which starts
// with the application's defaults for the drops.
#ifndef TARVO_OPERATIONS_RECORDER_H
#define TARVO_OPERATIONS_RECORDER_H

#include "TarvoCommandOperations.h"

#include <map>
#include <sstream>
#include <string>
#include <vector>

// Every override that logs a call appends to both `calls` and `records`, so the two lists stay
// index-aligned: `records[i]` describes the same call as `calls[i]` until `clear()` empties both.
// `numProcesses`, `isConnected` and `setting` answer from fields and log nothing.
class RecordingOperations : public TarvoCommandOperations {
public:
    // One logged call. `what` names the operation and can differ from the word in `calls`
    // (`emptyFolder` is logged as "empty", `createFolder` as "mkdir"). Fields a call has no use
    // for keep their defaults, so `target` is null for key-based calls and `depth` is set only by
    // the two reads.
    struct Record {
        std::string what;
        std::vector<TarvoObjectKey> keys;
        std::vector<std::string> paths;
        TarvoTreeNodePtr target;
        bool move = false;
        std::string name;
        int64_t depth = 0;
    };
    // Text form of each call, e.g. a move of keys 4 and 5 into a folder whose path is /Docs reads
    // "move 4,5 -> /Docs".
    std::vector<std::string> calls;
    std::vector<Record> records;
    // When false, `readContent` and `readFolder` still log the call but never run their callback,
    // which leaves the read unfinished.
    bool runPosts = true;
    // Returned unchanged by `numProcesses()`; tests assign it directly.
    size_t processes = 0;
    // Returned unchanged by `isConnected()`; tests assign it directly.
    bool connected = false;
    // Looked up by `setting()`; tests may overwrite or add entries before the code under test asks
    // for them.
    std::map<std::string, std::string> settings{{"defaulDragAndDropAction", "move"}, {"defaulUploadAction", "copy"}};
    // The sender of the last call that took one.
    TarvoSenderPtr sender;

    // Joins the keys with commas and no spaces. An empty list gives an empty string, so a delete
    // of no keys logs as "delete " with a trailing space.
    static std::string keysText(const std::vector<TarvoObjectKey> &keys)
    {
        std::ostringstream out;
        for (size_t i = 0; i < keys.size(); ++i)
            out << (i ? "," : "") << keys[i];
        return out.str();
    }
    // The records' names, in order.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto &record : records)
            out.push_back(record.what);
        return out;
    }

    // The flags are logged through `std::to_string`, so true shows as "1" and false as "0", and an
    // absent `n` shows as "-". For example, keys {3}, depth 1, reread true, full false and no `n`
    // log as "readContent 3 1 1 0 -".
    void readContent(const std::vector<TarvoObjectKey> &keys, int64_t depth, bool reread, bool full,
                     const std::optional<std::string> &n, std::function<void()> post) override
    {
        calls.push_back("readContent " + keysText(keys) + " " + std::to_string(depth) + " " + std::to_string(reread) +
                        " " + std::to_string(full) + " " + n.value_or("-"));
        records.push_back({"readContent", keys, {}, nullptr, false, {}, depth});
        // The callback runs synchronously, inside the call, before `readContent` returns to its
        // caller.
        if (post && runPosts)
            post();
    }
    void readFolder(const TarvoTreeNodePtr &folder, int64_t depth, bool reread, bool full,
                    const std::optional<std::string> &n, std::function<void()> perform) override
    {
        // Dereferences `folder` for its path, so it must not be null. The same holds for every
        // override here that logs a node's path.
        calls.push_back("readFolder " + folder->path() + " " + std::to_string(depth) + " " + std::to_string(reread) +
                        " " + std::to_string(full) + " " + n.value_or("-"));
        records.push_back({"readFolder", {}, {}, folder, false, {}, depth});
        if (perform && runPosts)
            perform();
    }
    void fileInfo(const TarvoTreeNodePtr &node) override
    {
        calls.push_back("fileInfo " + node->path());
        records.push_back({"fileInfo", {}, {}, node, false, {}, 0});
    }
    void rename(const TarvoTreeNodePtr &node, const std::string &newName, const TarvoSenderPtr &s) override
    {
        calls.push_back("rename " + node->path() + " " + newName);
        records.push_back({"rename", {}, {}, node, false, newName, 0});
        // Each call that takes a sender replaces this one, even with null, so it reflects only the
        // latest such call.
        sender = s;
    }
    void deleteObjects(const std::vector<TarvoObjectKey> &keys) override
    {
        calls.push_back("delete " + keysText(keys));
        records.push_back({"delete", keys, {}, nullptr, false, {}, 0});
    }
    void deleteNode(const TarvoTreeNodePtr &node) override
    {
        calls.push_back("deleteNode " + node->path());
        records.push_back({"deleteNode", {}, {}, node, false, {}, 0});
    }
    void trash(const std::vector<TarvoObjectKey> &keys, const TarvoSenderPtr &s) override
    {
        // Only `trash` and `download` log whether a sender was passed, as " sender" or "
        // nosender".
        calls.push_back("trash " + keysText(keys) + (s ? " sender" : " nosender"));
        records.push_back({"trash", keys, {}, nullptr, false, {}, 0});
        sender = s;
    }
    void untrash(const TarvoTreeNodePtr &node, const TarvoSenderPtr &s) override
    {
        calls.push_back("untrash " + node->path());
        records.push_back({"untrash", {}, {}, node, false, {}, 0});
        sender = s;
    }
    void emptyFolder(const TarvoTreeNodePtr &folder) override
    {
        calls.push_back("empty " + folder->path());
        records.push_back({"emptyFolder", {}, {}, folder, false, {}, 0});
    }
    void copyMove(const std::vector<TarvoObjectKey> &keys, const TarvoTreeNodePtr &folder, const TarvoSenderPtr &s,
                  bool move) override
    {
        calls.push_back(std::string(move ? "move " : "copy ") + keysText(keys) + " -> " + folder->path());
        records.push_back({"copyMove", keys, {}, folder, move, {}, 0});
        sender = s;
    }
    void upload(const std::vector<std::string> &paths, const TarvoTreeNodePtr &folder, const TarvoSenderPtr &s,
                bool move) override
    {
        // The count comes first, then each path: two paths /x and /y uploaded into /Docs log as
        // "upload 2 -> /Docs /x /y".
        std::string text =
            std::string(move ? "uploadMove " : "upload ") + std::to_string(paths.size()) + " -> " + folder->path();
        for (const auto &p : paths)
            text += " " + p;
        calls.push_back(text);
        records.push_back({"upload", {}, paths, folder, move, {}, 0});
        sender = s;
    }
    void download(const std::vector<TarvoObjectKey> &keys, const TarvoSenderPtr &s, bool move) override
    {
        calls.push_back(std::string(move ? "downloadMove " : "download ") + keysText(keys) +
                        (s ? " sender" : " nosender"));
        records.push_back({"download", keys, {}, nullptr, move, {}, 0});
        sender = s;
    }
    void createFolder(const std::string &path, const TarvoSenderPtr &s) override
    {
        calls.push_back("mkdir " + path);
        // The new folder's path is kept in `paths`, and `target` stays null.
        records.push_back({"createFolder", {}, {path}, nullptr, false, {}, 0});
        sender = s;
    }
    void cleanupVault(const TarvoTreeNodePtr &vault, std::function<void()> post) override
    {
        calls.push_back("cleanupVault " + vault->path());
        records.push_back({"cleanupVault", {}, {}, vault, false, {}, 0});
        // Unlike the two reads, this callback runs whenever one is given, whatever `runPosts`
        // says.
        if (post)
            post();
    }
    void rejectProcess(TarvoObjectKey key) override
    {
        calls.push_back("reject " + std::to_string(key));
        records.push_back({"reject", {key}, {}, nullptr, false, {}, 0});
    }
    size_t numProcesses() override { return processes; }
    bool isConnected() override { return connected; }
    std::string setting(const std::string &key) override
    {
        const auto it = settings.find(key);
        // An unknown key yields an empty string rather than an error.
        return it == settings.end() ? std::string() : it->second;
    }
    // Leaves `sender`, `settings`, `runPosts`, `processes` and `connected` as they are.
    void clear()
    {
        calls.clear();
        records.clear();
    }
};

#endif
