// What the directory service's handlers share: reading request fields and
// filling the records of their replies. The records are asn1c structures;
// everything put in them is allocated so that the reply's release frees it.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "asn1_codec.h"
#include "xtarvod/directory.h"

extern "C" {
#include "ACLEntry.h"
#include "DateRange.h"
#include "DateTimeAccess.h"
#include "DirectoryEntry.h"
#include "FilePart.h"
#include "FileRevision.h"
#include "AuditEntry.h"
#include "FullPathEntry.h"
#include "ChunkInfo.h"
#include "GroupListEntry.h"
#include "RevisionKey.h"
#include "NotificationEntry.h"
#include "NotificationStateEntry.h"
#include "ShortDirEntry.h"
#include "UserListEntryV3.h"
#include "VaultPartLimit.h"
}

namespace xtarvod::records {

// The access flag word (bit n: the n-th right of an AccessList) of a list,
// and a list with the rights of a flag word.
long flagsOf(const AccessList_t &list);
void putFlags(AccessList_t &list, long flags);

void put(OCTET_STRING_t &out, const Octets &bytes);
void put(OCTET_STRING_t &out, const std::string &text);
Octets octets(const OCTET_STRING_t &in);
std::string text(const OCTET_STRING_t &in);
std::vector<long> idsOf(const TarvoPath_t &path);

// A zeroed record the reply's release frees.
template <class T> T *make() { return static_cast<T *>(calloc(1, sizeof(T))); }

bool inRange(const DateRange_t *range, long time);
// The period of an offer's access, when both its ends are given.
DateTimeAccess_t *accessTimes(const Notification &n);
void takeAccessTimes(Notification &n, const DateTimeAccess_t *times);

// The reply becomes an error with that code, or ok; both return true (send it).
bool error(ReplyTarvoV3_t &reply, long code);
bool ok(ReplyTarvoV3_t &reply);
long now();

void putChain(KeyChain_t &out, const std::vector<Octets> &chain);
void putAcl(ACList_t &out, const Node &node);
// The chunks written so far, all of them approved.
void putChunks(FilePart_t &part, const std::vector<StoredChunk> &chunks);
void putFile(FileInfo_t &out, const Node &node, const Octets &encname);
void putExtcred(ExtCredential_t &out, const std::string &name);

}  // namespace xtarvod::records
