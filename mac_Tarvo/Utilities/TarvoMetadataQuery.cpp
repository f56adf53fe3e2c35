/*
 * Starts name lookups for stored files and stores the paths each one finds on the file's core
 * object. A lookup is built from the file's key, name and notification name, kept in a
 * process-wide list, and handed to the platform's metadata lookup. Its callback stores the paths,
 * posts TarvoMetadataQueryDidFinish, then calls getResult, which writes the paths to
 * `metadataURL`, posts the caller's notification and drops the lookup from the list. For a folder,
 * the folder is marked unread, its dates are cleared, and it is re-read through the installed
 * reads; then each file child gets a lookup. The public entry points do nothing while
 * "enableMetaDataQuery" is 0.
 */
#include "TarvoMetadataQuery.h"

#include "TarvoConfig.h"
#include "TarvoCore.h"
#include "TarvoCoreOparations.h"
#include "TarvoNotification.h"

#include "platform/metadata.h"

#include <algorithm>
#include <mutex>

namespace {

std::vector<std::shared_ptr<TarvoMetadataQuery>> &mdQueries()
{
    static std::vector<std::shared_ptr<TarvoMetadataQuery>> queries;
    return queries;
}

// Built on first use from the core's file-info and folder-read operations. setReads may replace
// either one later.
TarvoMetadataQuery::Reads &reads()
{
    static TarvoMetadataQuery::Reads r{
        [](const TarvoTreeNodePtr &file) { TarvoCoreOparations::coreOparation_fileInfoForNode(file); },
        [](const TarvoTreeNodePtr &folder, std::function<void()> done) {
            // Reads the folder at depth 0 under the expand-item tag. It ignores the node handed
            // back and runs done only when one was given.
            TarvoCoreOparations::coreOparation_readContentOfFolder(folder, 0, false, false,
                                                                   std::string(TarvoexpandItem), std::nullopt,
                                                                   [done = std::move(done)](const TarvoTreeNodePtr &) {
                                                                       if (done)
                                                                           done();
                                                                   });
        }};
    return r;
}

// Any non-zero setting turns searching on.
bool enabled() { return TarvoConfig::sharedInstance().intForKey("enableMetaDataQuery") != 0; }

}  // namespace

// The first of object, node or key that is set decides the result, in that order.
std::shared_ptr<TarvoCoreObject> TarvoMetadataObject::coreObject() const
{
    if (object)
        return object;
    if (node)
        return node->coreObject();
    if (key)
        return TarvoCoreObject::objectForKey(*key);
    return nullptr;
}

void TarvoMetadataQuery::setReads(Reads r)
{
    // An empty function in r leaves the current read in place, so a test can replace just one of
    // the two.
    if (r.fileInfo)
        reads().fileInfo = std::move(r.fileInfo);
    if (r.readFolder)
        reads().readFolder = std::move(r.readFolder);
}

void TarvoMetadataQuery::startQueryForObject(const TarvoMetadataObject &object)
{
    startQueryForObject(object, std::string(TarvorefreshFileView));
}

void TarvoMetadataQuery::startQueryForObject(const TarvoMetadataObject &object,
                                             const std::optional<std::string> &notification)
{
    if (!enabled())
        return;
    startQueryForObjectInternal(object, notification);
}

void TarvoMetadataQuery::startQueryForObjects(const std::vector<TarvoMetadataObject> &objects)
{
    startQueryForObjects(objects, std::string(TarvorefreshFileView));
}

void TarvoMetadataQuery::startQueryForObjects(const std::vector<TarvoMetadataObject> &objects,
                                              const std::optional<std::string> &notification)
{
    if (!enabled() || objects.empty())
        return;
    for (const auto &object : objects)
        startQueryForObjectInternal(object, notification);
}

void TarvoMetadataQuery::startQueryForFolder(const TarvoTreeNodePtr &folder,
                                             const std::optional<std::string> &notification)
{
    // Only direct children that are files get a lookup. Folders below are not entered, and the
    // root folder is skipped.
    if (!enabled() || !folder || folder->isRoot())
        return;
    for (const auto &child : folder->childNodes())
        if (auto object = child->coreObject(); object && object->isFile())
            startQueryForFileCoreObject(object, notification);
}

void TarvoMetadataQuery::startQueryForFile(const std::shared_ptr<TarvoCoreObject> &file,
                                           const std::optional<std::string> &notification)
{
    if (!enabled() || !file || !file->isFile())
        return;
    startQueryForFileCoreObject(file, notification);
}

void TarvoMetadataQuery::startQueryForFileCoreObject(const std::shared_ptr<TarvoCoreObject> &file,
                                                     const std::optional<std::string> &notification)
{
    if (!file || !file->isFile())
        return;
    auto query = std::make_shared<TarvoMetadataQuery>();
    query->key = file->key();
    query->notificationStr = notification;
    query->name = file->name();
    mdQueries().push_back(query);
    // The callback captures the query, which keeps it alive even after removeAllQueries has
    // cleared the list.
    halvane::metadata::Lookup::start(query->name, [query](std::vector<std::string> paths) {
        query->results = std::move(paths);
        TarvoNotification::postNotification_object_key(TarvoMetadataQueryDidFinish, query.get(), int64_t(query->key));
        query->getResult();
    });
}

void TarvoMetadataQuery::startQueryForObjectInternal(const TarvoMetadataObject &what,
                                                     const std::optional<std::string> &notification)
{
    const auto object = what.coreObject();
    if (!object)
        return;
    // The node is looked up by key when the caller passed none. Files still get a lookup without
    // one; folders need it.
    const auto node = what.node ? what.node : TarvoTreeNode::objectForKey(object->key());
    if (object->isFile()) {
        startQueryForFileCoreObject(object, notification);
        object->timeModified = TarvoDate{};
        // The file's date is cleared and its info re-read. The refresh is posted with a local
        // static's address as sender, because a post without a sender is dropped.
        if (node && reads().fileInfo)
            reads().fileInfo(node);
        static const int queryClass = 0;
        TarvoNotification::postNotification_object_key(TarvorefreshFileView, &queryClass, std::nullopt);
        return;
    }
    // Root objects and folders without a tree node get nothing.
    if (object->isRoot() || !node)
        return;
    object->connectionStatus = TarvoStatusNotRead;
    object->timeModified = TarvoDate{};
    for (const auto &child : node->childNodes())
        if (auto childObject = child->coreObject())
            childObject->timeModified = TarvoDate{};
    if (reads().readFolder)
        reads().readFolder(node, [node, notification] {
            for (const auto &child : node->childNodes())
                if (auto childObject = child->coreObject(); childObject && childObject->isFile())
                    startQueryForFileCoreObject(childObject, notification);
        });
}

size_t TarvoMetadataQuery::runningCount() { return mdQueries().size(); }

void TarvoMetadataQuery::removeAllQueries() { mdQueries().clear(); }

void TarvoMetadataQuery::getResult()
{
    // Holds the query alive while it is compared against the list's entries and erased.
    auto self = shared_from_this();
    auto &queries = mdQueries();
    // Key 0 never stores anything, and neither does an object removed meanwhile. Both are still
    // taken off the list below.
    if (auto object = TarvoCoreObject::objectForKey(key); object && key != 0) {
        if (results.empty())
            object->metadataURL.reset();
        else
            object->metadataURL = results;
        if (notificationStr)
            TarvoNotification::postNotification_object_key(*notificationStr, this, int64_t(key));
    }
    queries.erase(std::remove(queries.begin(), queries.end(), self), queries.end());
}
