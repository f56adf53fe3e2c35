/*
 * Moves tree nodes to and from QMimeData. Writing joins the storage paths of the nodes that may be
 * edited and stores the same bytes twice, as plain text and in the private pane format. Reading
 * prefers file URLs and makes one node per URL from the file's own metadata. Without URLs, it
 * splits the private format's text, or else the plain text, into lines and resolves each line
 * against the stored tree. Every node that is read is built with localNode, so it holds its object
 * itself rather than finding it through the object table.
 */
#include "TarvoPasteboard.h"

#include "TarvoLog.h"

#include <QDateTime>
#include <QFileInfo>
#include <QStringList>

// A node gets an empty list when it is null, has no object, or is the root, a vault or in process,
// as isEditable decides. TarvoPasteboardWrite skips a node exactly when this list is empty.
std::vector<std::string> TarvoPasteboardWritableTypes(const TarvoTreeNodePtr &node)
{
    if (!node || !node->isEditable())
        return {};
    return {"text/plain", TarvoCustomOutlineViewPboardType};
}

std::unique_ptr<QMimeData> TarvoPasteboardWrite(const std::vector<TarvoTreeNodePtr> &nodes)
{
    // Each written node adds its path and a line end, so "/a/x" and "/a/y" give "/a/x\n/a/y\n". On
    // reading, SkipEmptyParts drops the empty piece that follows the last line end.
    QByteArray text;
    for (const auto &node : nodes) {
        if (TarvoPasteboardWritableTypes(node).empty())
            continue;
        text += QByteArray::fromStdString(node->path());
        text += '\n';
    }
    // When no node may be edited, the result is null rather than a QMimeData holding empty text.
    if (text.isEmpty())
        return nullptr;
    auto data = std::make_unique<QMimeData>();
    data->setText(QString::fromUtf8(text));
    data->setData(TarvoCustomOutlineViewPboardType, text);
    return data;
}

TarvoTreeNodePtr TarvoTreeNodeFromPasteboardURL(const QUrl &url)
{
    // The local file is looked up once. isDir chooses Folder or File, and a path that no longer
    // exists still becomes a File node, only without size or times.
    const QFileInfo info(url.toLocalFile());
    auto object = TarvoCoreObject::tarvoCoreObjectWithType(
        info.isDir() ? TarvoObjectType::Folder : TarvoObjectType::File, url.fileName().toStdString());
    // A tag of -1, together with the Local status and operation, marks an object that comes from
    // the computer. An object read from a storage path takes the stored object's ID as its tag
    // instead.
    object->tag = -1;
    object->fileURL = url.toLocalFile().toStdString();
    object->lastOperation = TarvoOperationLocal;
    object->connectionStatus = TarvoStatusLocal;
    if (info.exists()) {
        // QFileInfo::size is signed, so it is clamped at zero before it becomes the unsigned size.
        object->sizeEncrypted = static_cast<uint64_t>(std::max<qint64>(0, info.size()));
        // When the file system gives no birth time, the metadata change time is used as the
        // creation time.
        const QDateTime born = info.birthTime().isValid() ? info.birthTime() : info.metadataChangeTime();
        object->timeCreated = TarvoDateFromSeconds(born.toSecsSinceEpoch());
        object->timeModified = TarvoDateFromSeconds(info.lastModified().toSecsSinceEpoch());
    }
    return TarvoTreeNode::localNode(std::move(object));
}

TarvoTreeNodePtr TarvoTreeNodeFromPasteboardStringPath(const std::string &path)
{
    // A path that names a stored node yields a fresh object filled from the stored object's
    // fields, with the stored ID as its tag. The node that is read is therefore never the tree's
    // own node.
    const auto stored = TarvoTreeNode::objectForPath(path);
    const auto storedObject = stored ? stored->coreObject() : nullptr;
    if (storedObject) {
        auto object = TarvoCoreObject::tarvoCoreObjectWithType(storedObject->type(), storedObject->name());
        object->tag = static_cast<int32_t>(storedObject->objectID());
        object->sizeEncrypted = storedObject->sizeEncrypted;
        object->countFolders = storedObject->countFolders;
        object->timeCreated = storedObject->timeCreated;
        object->timeModified = storedObject->timeModified;
        object->connectionStatus = storedObject->connectionStatus;
        object->copyURLFrom(storedObject.get());
        object->lastOperation = TarvoOperationLocal;
        return TarvoTreeNode::localNode(std::move(object));
    }
    // A line that resolves to no stored node, such as a relative path or a name absent from the
    // tree, becomes a String object whose name is the whole line.
    auto object = TarvoCoreObject::tarvoCoreObjectWithType(TarvoObjectType::String, path);
    object->tag = -1;
    object->lastOperation = TarvoOperationLocal;
    object->connectionStatus = TarvoStatusLocal;
    TLogTest("Pasteboard string object: %s", path.c_str());
    return TarvoTreeNode::localNode(std::move(object));
}

std::vector<TarvoTreeNodePtr> TarvoPasteboardRead(const QMimeData &data)
{
    std::vector<TarvoTreeNodePtr> nodes;
    // Once URLs are present, any text in the same data is ignored.
    if (data.hasUrls()) {
        for (const QUrl &url : data.urls()) {
            if (url.isLocalFile()) {
                nodes.push_back(TarvoTreeNodeFromPasteboardURL(url));
            } else {
                TLogError("Internal error: type %s is not supported", url.scheme().toStdString().c_str());
                // A URL that is not a local file still adds a node, one without an object, so the
                // result keeps one entry per URL.
                nodes.push_back(TarvoTreeNode::localNode(nullptr));
            }
        }
        return nodes;
    }
    QString text;
    if (data.hasFormat(TarvoCustomOutlineViewPboardType))
        text = QString::fromUtf8(data.data(TarvoCustomOutlineViewPboardType));
    else if (data.hasText())
        text = data.text();
    // Lines are split on '\n' only, so a '\r' before a line end stays part of the path.
    for (const QString &line : text.split('\n', Qt::SkipEmptyParts))
        nodes.push_back(TarvoTreeNodeFromPasteboardStringPath(line.toStdString()));
    return nodes;
}
