// A recording stand-in for what drops ask of the core: each call with its
// keys, paths, target and move flag; reads finish at once.
#ifndef TARVO_DROP_RECORDER_H
#define TARVO_DROP_RECORDER_H

#include "TarvoDragAndDropController.h"

#include <map>
#include <string>
#include <vector>

// Each override appends one Call in order of arrival; the two reads also run done at once, inside
// the same call, so code waiting on a read goes on before the read call returns.
class RecordingDropOperations : public TarvoDropOperations {
public:
    struct Call {
        std::string what;
        std::vector<TarvoObjectKey> keys;
        std::vector<std::string> paths;
        TarvoTreeNodePtr target;
        bool move = false;
    };
    std::vector<Call> calls;
    // setting() reads this map through operator[], which inserts an empty value for an unknown
    // key, so an unset setting reads as "".
    std::map<std::string, std::string> settings{{"defaulDragAndDropAction", "move"}, {"defaulUploadAction", "copy"}};

    // The call names alone, in order, for comparing a whole sequence at once.
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto &call : calls)
            out.push_back(call.what);
        return out;
    }
    void copyMove(const std::vector<TarvoObjectKey> &keys, const TarvoTreeNodePtr &target, bool move) override
    {
        calls.push_back({"copyMove", keys, {}, target, move});
    }
    void upload(const std::vector<std::string> &paths, const TarvoTreeNodePtr &target, bool move) override
    {
        calls.push_back({"upload", {}, paths, target, move});
    }
    void download(const std::vector<TarvoObjectKey> &keys, bool move) override
    {
        // A download records no target: nullptr.
        calls.push_back({"download", keys, {}, nullptr, move});
    }
    void readFolder(const TarvoTreeNodePtr &folder, std::function<void()> done) override
    {
        calls.push_back({"readFolder", {}, {}, folder, false});
        done();
    }
    void readAll(const std::vector<TarvoObjectKey> &keys, std::function<void()> done) override
    {
        calls.push_back({"readAll", keys, {}, nullptr, false});
        done();
    }
    std::string setting(const std::string &key) override { return settings[key]; }
};

#endif
