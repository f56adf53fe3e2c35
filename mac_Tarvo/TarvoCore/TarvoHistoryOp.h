// The application's history operation codes, and the codes of pending
// operations beside them. The core turns the storage library's operations
// into history codes and writes the pending codes into the names of the
// objects that stand in the storage while an operation runs; the history
// model builds on both.
#ifndef TARVO_HISTORY_OP_H
#define TARVO_HISTORY_OP_H

#include <cstdint>
#include <string_view>

namespace halvane::history {

// Operation codes, shared by a record's op, mimicOp and chainOp, by the
// collection's filter slots and by its counters.
enum TarvoHistoryOp : int32_t {
    kOpUnknown = 0,
    kOpEmptyLogin = 1,
    kOpLogin = 2,
    kOpCreate = 3,
    kOpMkdir = 4,
    kOpRead = 5,
    kOpWrite = 6,
    kOpAppend = 7,
    kOpDelete = 8,
    kOpTrash = 9,
    kOpUntrash = 10,
    kOpMove = 11,
    kOpMkdirMoved = 12,
    kOpUpload = 13,
    kOpDownload = 14,
    kOpCopy = 15,
    kOpRename = 16,
    kOpPlusCopy = 17,
    kOpPlusMove = 18,
    kOpAtCopy = 19,
    kOpAtUpload = 20,
    kOpPlusUpload = 21,
    kOpAtDownload = 22,
};
inline constexpr int kTarvoHistoryOpCount = 23;

}  // namespace halvane::history

// The two-character codes of pending operations. They are written into the
// pending names in the storage and survive there, so their texts are fixed.
namespace TarvoPendingCode {

inline constexpr char kRename[] = "rn";          // the object between the two renames of a safe rename
inline constexpr char kEmptying[] = "dl";        // a folder being emptied, set aside until deleted
inline constexpr char kMove[] = "mv";            // a moved object; also its final name in the trash
inline constexpr char kToTrash[] = "+t";         // an object on its way into the trash
inline constexpr char kMoveReplaced[] = "+m";    // an object a move replaces, until it is deleted
inline constexpr char kCopyReplaced[] = "+c";    // an object a copy replaces, until it is deleted
inline constexpr char kNewCopy[] = "@c";         // the placeholder file of a new copy
inline constexpr char kCopy[] = "cp";            // a copy (read, never written here)
inline constexpr char kNewUpload[] = "@u";       // the placeholder file of a new upload
inline constexpr char kUploadReplaced[] = "+u";  // an object an upload replaces
inline constexpr char kUpload[] = "up";          // an upload (read, never written here)
inline constexpr char kNewDownload[] = "@d";     // the placeholder file of a download

}  // namespace TarvoPendingCode

// How a pending name writes where its object comes from.
enum class TarvoPendingSource {
    None,      // the delete layout: no target, the name is the source's own
    Name,      // the rename layout: the source's last component
    Internal,  // the source's storage folder without the vault
    External,  // the source's local folder, every component
    Plain,     // the source's folder unchanged; the root folder stays ":"
};

struct TarvoPendingOp {
    const char *code;
    halvane::history::TarvoHistoryOp historyOp;
    TarvoPendingSource source;
    // An 8-byte placeholder file stands under the name while the data of a
    // new file travels; a folder read deletes such leftovers.
    bool placeholderFile;
};

inline constexpr TarvoPendingOp kTarvoPendingOps[] = {
    {TarvoPendingCode::kRename, halvane::history::kOpRename, TarvoPendingSource::Name, false},
    {TarvoPendingCode::kMove, halvane::history::kOpMove, TarvoPendingSource::Internal, false},
    {TarvoPendingCode::kCopy, halvane::history::kOpCopy, TarvoPendingSource::Internal, false},
    {TarvoPendingCode::kMoveReplaced, halvane::history::kOpPlusMove, TarvoPendingSource::Internal, false},
    {TarvoPendingCode::kCopyReplaced, halvane::history::kOpPlusCopy, TarvoPendingSource::Internal, false},
    {TarvoPendingCode::kNewCopy, halvane::history::kOpAtCopy, TarvoPendingSource::Internal, true},
    {TarvoPendingCode::kUpload, halvane::history::kOpUpload, TarvoPendingSource::Plain, false},
    {TarvoPendingCode::kNewUpload, halvane::history::kOpAtUpload, TarvoPendingSource::External, true},
    {TarvoPendingCode::kUploadReplaced, halvane::history::kOpPlusUpload, TarvoPendingSource::External, false},
    {TarvoPendingCode::kNewDownload, halvane::history::kOpAtDownload, TarvoPendingSource::External, true},
    {TarvoPendingCode::kEmptying, halvane::history::kOpDelete, TarvoPendingSource::None, false},
    {TarvoPendingCode::kToTrash, halvane::history::kOpTrash, TarvoPendingSource::Internal, false},
};

// The table's first entry that matches accepts, or none.
template <class Matches> const TarvoPendingOp *TarvoFindPendingOp(Matches matches)
{
    for (const auto &entry : kTarvoPendingOps)
        if (matches(entry))
            return &entry;
    return nullptr;
}

// The table's entry for a code (exactly two characters), or none.
inline const TarvoPendingOp *TarvoPendingOpForCode(std::string_view code)
{
    return TarvoFindPendingOp([code](const TarvoPendingOp &entry) { return code == entry.code; });
}

// The table's entry for a history operation, or none.
inline const TarvoPendingOp *TarvoPendingOpForHistoryOp(int32_t historyOp)
{
    return TarvoFindPendingOp([historyOp](const TarvoPendingOp &entry) { return historyOp == entry.historyOp; });
}

#endif
