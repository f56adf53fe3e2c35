// The application's history operation codes. The core turns the storage
// library's operations into them; the history model builds on them.
#ifndef TARVO_HISTORY_OP_H
#define TARVO_HISTORY_OP_H

#include <cstdint>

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

#endif
