// Searches for local copies of stored files: every file below the user's
// home folder with the stored file's exact name. The locations found go to
// the stored object's `metadataURL`, and a named notification tells the
// windows when a search has finished.
#ifndef TARVO_METADATA_QUERY_H
#define TARVO_METADATA_QUERY_H

#include "TarvoCoreObject.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What a search may be started for: an object key, a tree node or a core
// object.
struct TarvoMetadataObject {
    TarvoMetadataObject(TarvoObjectKey k) : key(k) {}
    TarvoMetadataObject(TarvoTreeNodePtr n) : node(std::move(n)) {}
    TarvoMetadataObject(std::shared_ptr<TarvoCoreObject> o) : object(std::move(o)) {}
    std::optional<TarvoObjectKey> key;
    TarvoTreeNodePtr node;
    std::shared_ptr<TarvoCoreObject> object;
    // The core object it names; none for anything else.
    std::shared_ptr<TarvoCoreObject> coreObject() const;
};

constexpr const char *TarvoMetadataQueryDidFinish = "TarvoMetadataQueryDidFinish";

class TarvoMetadataQuery : public std::enable_shared_from_this<TarvoMetadataQuery> {
public:
    // The storage re-reads the searches ask for; the application's are the
    // core's operations, tests may put their own.
    struct Reads {
        std::function<void(const TarvoTreeNodePtr &file)> fileInfo;
        // Reads a folder (depth 0), then runs done.
        std::function<void(const TarvoTreeNodePtr &folder, std::function<void()> done)> readFolder;
    };
    static void setReads(Reads reads);

    // Each of these does nothing while "enableMetaDataQuery" is 0.
    static void startQueryForObject(const TarvoMetadataObject &object);
    static void startQueryForObject(const TarvoMetadataObject &object, const std::optional<std::string> &notification);
    static void startQueryForObjects(const std::vector<TarvoMetadataObject> &objects);
    static void startQueryForObjects(const std::vector<TarvoMetadataObject> &objects,
                                     const std::optional<std::string> &notification);
    static void startQueryForFolder(const TarvoTreeNodePtr &folder, const std::optional<std::string> &notification);
    static void startQueryForFile(const std::shared_ptr<TarvoCoreObject> &file,
                                  const std::optional<std::string> &notification);
    // Without the setting's test.
    static void startQueryForFileCoreObject(const std::shared_ptr<TarvoCoreObject> &file,
                                            const std::optional<std::string> &notification);
    static void startQueryForObjectInternal(const TarvoMetadataObject &object,
                                            const std::optional<std::string> &notification);

    // The searches still running (held until their result is taken).
    static size_t runningCount();
    static void removeAllQueries();

    // Ends the search: stores the paths found on the object (none when
    // nothing was found), posts the notification with the key, and leaves
    // the list of running searches. An object gone meanwhile gets nothing.
    void getResult();

    TarvoObjectKey key = 0;
    std::optional<std::string> notificationStr;
    std::string name;
    std::vector<std::string> results;
};

#endif
