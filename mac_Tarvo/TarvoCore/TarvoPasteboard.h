// Storage nodes on the clipboard and in drags: each editable node travels as
// its storage path followed by a line end, as plain text and in the private
// format of the storage panes. Reading makes nodes outside the tree: local
// files from file URLs, stored objects (copies of their data) from paths,
// and plain texts that name no stored object.
#ifndef TARVO_PASTEBOARD_H
#define TARVO_PASTEBOARD_H

#include "TarvoCoreObject.h"

#include <QMimeData>
#include <QUrl>

#include <memory>
#include <string>
#include <vector>

constexpr const char *TarvoCustomOutlineViewPboardType = "TarvoCustomOutlineViewPboardType";

// The formats a node writes: none unless it may be edited.
std::vector<std::string> TarvoPasteboardWritableTypes(const TarvoTreeNodePtr &node);
// The editable nodes' paths; none when no node may be written.
std::unique_ptr<QMimeData> TarvoPasteboardWrite(const std::vector<TarvoTreeNodePtr> &nodes);
// File URLs first, else one node per line of text.
std::vector<TarvoTreeNodePtr> TarvoPasteboardRead(const QMimeData &data);
TarvoTreeNodePtr TarvoTreeNodeFromPasteboardURL(const QUrl &url);
TarvoTreeNodePtr TarvoTreeNodeFromPasteboardStringPath(const std::string &path);

#endif
