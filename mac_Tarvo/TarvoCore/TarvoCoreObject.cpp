/*
 * Creates the core objects that describe stored and local items and derives what the interface
 * shows of them. Each new object takes the next object ID and the current history ID from the
 * shared core and keeps its hidden flag in step with its name; renames and hidden-flag changes
 * tell the tree nodes that folder orders must be rebuilt. Connection status and last operation
 * decide whether a size is known, and listing entries carry the times and sizes copied onto
 * objects and formatted for display.
 */
#include "TarvoCoreObject.h"

#include "TarvoCore.h"
#include "TarvoLog.h"

#include <cstdio>
#include <ctime>
#include <sys/stat.h>

namespace {

// Names beginning with "." and pending-operation names beginning with "~." are both hidden.
bool hiddenName(const std::string &name)
{
    return (!name.empty() && name[0] == '.') || (name.size() >= 2 && name.compare(0, 2, "~.") == 0);
}

bool fileExists(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Casts first and lets the switch keep the four non-file codes; 3 and any other value, such as 7,
// become File.
TarvoObjectType TarvoObjectTypeFromCode(uint32_t code)
{
    switch (static_cast<TarvoObjectType>(code)) {
    case TarvoObjectType::Root:
    case TarvoObjectType::Vault:
    case TarvoObjectType::Folder:
    case TarvoObjectType::String:
        return static_cast<TarvoObjectType>(code);
    default:
        return TarvoObjectType::File;
    }
}

// timeModified is initialised from timeCreated, which the header declares first, so both start at
// the same instant; the type passes through TarvoObjectTypeFromCode so an out-of-range value
// becomes File.
TarvoCoreObject::TarvoCoreObject(TarvoObjectType type, std::string name)
    : timeCreated(std::chrono::system_clock::now()), timeModified(timeCreated),
      key_(TarvoCore::sharedInstance().nextObjectID()), historyID_(TarvoCore::sharedInstance().historyID()),
      type_(TarvoObjectTypeFromCode(static_cast<uint32_t>(type))), name_(name.empty() ? "qzm" : std::move(name))
{
    // Not yet in any folder: no order to upset.
    hidden = hiddenName(name_);
}

std::shared_ptr<TarvoCoreObject> TarvoCoreObject::tarvoCoreObjectWithType(TarvoObjectType type,
                                                                          std::optional<std::string> name)
{
    return std::make_shared<TarvoCoreObject>(type, std::move(name).value_or(""));
}

std::shared_ptr<TarvoCoreObject> TarvoCoreObject::tarvoCoreObjectWithType(uint32_t type,
                                                                          std::optional<std::string> name)
{
    return tarvoCoreObjectWithType(TarvoObjectTypeFromCode(type), std::move(name));
}

std::shared_ptr<TarvoCoreObject> TarvoCoreObject::objectForKey(std::optional<TarvoObjectKey> key)
{
    if (!key)
        return nullptr;
    const TarvoHashObject *entry = TarvoCore::sharedInstance().objectForKey(key);
    return entry ? entry->object : nullptr;
}

// invalidateOrders makes every folder re-sort, and noteRename stops name indexes from trusting an
// earlier miss for the new name.
void TarvoCoreObject::setName(std::string name)
{
    name_ = std::move(name);
    TarvoTreeNode::invalidateOrders();
    TarvoTreeNode::noteRename(name_);
}

// Invalidates folder orders only when the flag actually changes.
void TarvoCoreObject::setHiddenFlag()
{
    const bool now = hiddenName(name_);
    if (now != hidden)
        TarvoTreeNode::invalidateOrders();
    hidden = now;
}

// Not-read objects are always black, in-process ones only while reading, failed ones when a file
// or a childless folder; every other status never.
bool TarvoCoreObject::isBlackFolder(bool hasChildren) const
{
    switch (connectionStatus) {
    case TarvoStatusNotRead:
        return true;
    case TarvoStatusInProcess:
        return lastOperation == TarvoOperationRead;
    case TarvoStatusFailed:
        return !isFolder() || !hasChildren;
    default:
        return false;
    }
}

// Uploads and downloads keep their size while in process; otherwise a not-read or in-process
// object reports -1.
int64_t TarvoCoreObject::sizeObj() const
{
    const bool transfer = lastOperation == TarvoOperationUpload || lastOperation == TarvoOperationDownload;
    if (!transfer && (connectionStatus == TarvoStatusNotRead || connectionStatus == TarvoStatusInProcess))
        return -1;
    return static_cast<int64_t>(sizeEncrypted);
}

static std::string sizeText(const TarvoCoreObject &object, bool longStyle)
{
    if (object.isRoot() || object.isVault())
        return "";
    const int64_t size = object.sizeObj();
    if (size < 0)
        return "??";
    if (size == 0)
        return "--";
    return TarvoDirInfo::sizeStr_longStyle(static_cast<uint64_t>(size), longStyle);
}

std::string TarvoCoreObject::sizeStr() const { return sizeText(*this, false); }

std::string TarvoCoreObject::sizeStrFull() const { return sizeText(*this, true); }

// A listing size of 0 is ignored rather than erasing a known size; times are copied only when
// present and different, and one log line is written however many fields changed.
void TarvoCoreObject::refreshFromDirInfo(const TarvoDirInfo &info)
{
    bool changed = false;
    if (info.size != 0 && info.size != sizeEncrypted) {
        sizeEncrypted = info.size;
        changed = true;
    }
    if (info.timeCreated && *info.timeCreated != timeCreated) {
        timeCreated = *info.timeCreated;
        changed = true;
    }
    if (info.timeModified && *info.timeModified != timeModified) {
        timeModified = *info.timeModified;
        changed = true;
    }
    if (changed)
        TLogInfo("Replaced object with name: %s", info.name.c_str());
}

bool TarvoCoreObject::checkFileURL() const { return fileURL && fileExists(*fileURL); }

// After the filter, metadataURL holds a value only with at least one path, so has_value also means
// non-empty.
bool TarvoCoreObject::checkMetaDataURL()
{
    if (!metadataURL)
        return false;
    std::vector<std::string> kept;
    for (const auto &path : *metadataURL)
        if (fileExists(path))
            kept.push_back(path);
    if (kept.empty())
        metadataURL.reset();
    else
        metadataURL = std::move(kept);
    return metadataURL.has_value();
}

std::optional<std::string> TarvoCoreObject::getURLPath() const
{
    if (fileURL)
        return fileURL;
    if (metadataURL && !metadataURL->empty())
        return metadataURL->front();
    return std::nullopt;
}

std::optional<std::string> TarvoCoreObject::metaDataURLString() const
{
    if (!metadataURL || metadataURL->empty())
        return std::nullopt;
    if (metadataURL->size() == 1)
        return metadataURL->front();
    // Three paths give the first path, a line break and "and 2 more".
    return metadataURL->front() + "\nand " + std::to_string(metadataURL->size() - 1) + " more";
}

// An empty list from other is reset instead of copied, keeping a set metadataURL non-empty.
void TarvoCoreObject::copyURLFrom(const TarvoCoreObject *other)
{
    if (!other)
        return;
    fileURL = other->fileURL;
    if (other->metadataURL && !other->metadataURL->empty())
        metadataURL = other->metadataURL;
    else
        metadataURL.reset();
}

// ---- listing entries ---------------------------------------------------------------

TarvoDirInfo TarvoDirInfo::initWithName_type_size(std::string name, int32_t type, uint64_t size)
{
    // Any library type other than TarvoListedFile, such as 1, becomes Folder (2); 0 becomes File
    // (3).
    const TarvoObjectType objectType = type != TarvoListedFile ? TarvoObjectType::Folder : TarvoObjectType::File;
    return TarvoDirInfo(std::move(name), static_cast<int32_t>(objectType), size);
}

void TarvoDirInfo::setTime(int64_t created, int64_t modified, uint64_t newSize)
{
    // A time below 2 is taken as unset, and then the size is left unchanged too.
    if (created < 2 || modified < 2)
        return;
    timeCreated = TarvoDateFromSeconds(created);
    timeModified = TarvoDateFromSeconds(modified);
    size = newSize;
}

std::string TarvoDirInfo::dateStr(TarvoDate date)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(date);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[64];
    std::strftime(text, sizeof text, "%m/%d/%Y %I:%M %p", &local);
    return text;
}

std::string TarvoDirInfo::sizeStr_longStyle(uint64_t size, bool longStyle)
{
    // Up to 1511 bytes stays in bytes, so the smallest KB value is 1512/1024 ≈ 1.48, shown as 1.5;
    // each unit's bound is one byte below the next power of 1024.
    if (size <= 1511)
        return std::to_string(size) + " bytes";
    double value;
    const char *unit;
    if (size <= 1048575) {
        value = static_cast<double>(size) / 1024.0;
        unit = "KB";
    } else if (size <= 1073741823) {
        value = static_cast<double>(size) / 1048576.0;
        unit = "MB";
    } else {
        value = static_cast<double>(size) / 1073741824.0;
        unit = "GB";
    }
    // The number is padded to five characters for column alignment: 2500000 bytes give "  2.4 MB
    // ", or "  2.4 MB  (2500000 bytes)" in the long style.
    char text[96];
    if (longStyle)
        std::snprintf(text, sizeof text, "%5.1f %s  (%llu bytes)", value, unit, static_cast<unsigned long long>(size));
    else
        std::snprintf(text, sizeof text, "%5.1f %s   ", value, unit);
    return text;
}

std::string TarvoDirInfo::sizeStr_inText(uint64_t size)
{
    std::string text = sizeStr_longStyle(size, false);
    const size_t first = text.find_first_not_of(' ');
    const size_t last = text.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

TarvoDate TarvoDirInfo::dateMonthAgo(int months)
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // tm_mon may go negative, or the day may not exist in the earlier month; mktime normalises
    // both, so going back from the 31st into a 30-day month rolls into the following month.
    // tm_isdst -1 lets mktime decide daylight saving.
    local.tm_mon -= months;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
}
