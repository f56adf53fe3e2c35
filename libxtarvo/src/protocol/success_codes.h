// The positive code each operation of the library completes with: what the
// completion callback finds in the session's `code` on success (an
// operation that reports several records reports each with its code).
#pragma once

#include "xtarvo.h"

// The library's own short names for the public success codes.

inline constexpr int kLoginDone = XTARVO_OK_LOGIN;
// Same value as XTARVO_OK_LISTDIR, which Xtarvo_GetDir reports both for a directory's listing and
// for the vault list of the root.
inline constexpr int kListDone = XTARVO_OK_LISTDIR;
// XTARVO_OK_MKDIR, which Xtarvo_MakeDir reports with the new directory's path.
inline constexpr int kMkdirDone = XTARVO_OK_MKDIR;
inline constexpr int kCleanupDone = XTARVO_OK_CLEANUP;
// XTARVO_OK_RENAME, reported for both a directory rename and a vault rename.
inline constexpr int kRenameDone = XTARVO_OK_RENAME;
inline constexpr int kRemoveDone = XTARVO_OK_REMOVE;
inline constexpr int kCreateFileDone = XTARVO_OK_CREATE_FILE;
inline constexpr int kShareDone = XTARVO_OK_SHARE;
inline constexpr int kAcceptShareDone = XTARVO_OK_ACCEPT_SHAREU;
inline constexpr int kNewRevisionDone = XTARVO_OK_NEW_REVISION;
// The short names do not always follow the public ones: kStoreDone is XTARVO_OK_WRITE_STREAM and
// kFetchDone is XTARVO_OK_READ_STREAM.
inline constexpr int kStoreDone = XTARVO_OK_WRITE_STREAM;
inline constexpr int kFetchDone = XTARVO_OK_READ_STREAM;
inline constexpr int kFinishDone = XTARVO_OK_FINISH_REVISION;
inline constexpr int kCancelDone = XTARVO_OK_CANCEL_REVISION;
inline constexpr int kLogoutDone = XTARVO_OK_LOGOUT;
inline constexpr int kCleanAclDone = XTARVO_OK_CLEAN_ACL;
inline constexpr int kModifyAclDone = XTARVO_OK_MODIFY_ACL;
inline constexpr int kFindUserDone = XTARVO_OK_FIND_USER;
inline constexpr int kCreateGroupDone = XTARVO_OK_CREATE_GROUP;
inline constexpr int kListGroupsDone = XTARVO_OK_LIST_GROUPS;
inline constexpr int kDeleteGroupDone = XTARVO_OK_DELETE_GROUP;
inline constexpr int kGroupInfoDone = XTARVO_OK_GROUP_INFO;
inline constexpr int kInviteDone = XTARVO_OK_INVITE_TO_GROUP;
inline constexpr int kAcceptInviteDone = XTARVO_OK_ACCEPT_GROUP_INVITE;
inline constexpr int kRemoveMemberDone = XTARVO_OK_REMOVE_FROM_GROUP;
inline constexpr int kModifyMemberDone = XTARVO_OK_MODIFY_GROUP_ACCESS;
inline constexpr int kClearAccessDone = XTARVO_OK_CLEAR_GROUP_ACCESS;
inline constexpr int kUserListDone = XTARVO_OK_LIST_USERS;
inline constexpr int kAcceptGroupShareDone = XTARVO_OK_ACCEPT_SHAREG;
inline constexpr int kUserInfoDone = XTARVO_OK_USER_INFO;
inline constexpr int kRejectDone = XTARVO_OK_REJECT_SHARE;
inline constexpr int kGetFileDone = XTARVO_OK_GETFILE;
inline constexpr int kMoveDone = XTARVO_OK_MOVE;
// XTARVO_OK_DIR_AUDIT comes with every chunk of a directory's trail, intermediate or last, so a
// callback can see it several times in one operation. The group and user trails below work the
// same way.
inline constexpr int kDirAuditDone = XTARVO_OK_DIR_AUDIT;
inline constexpr int kGroupAuditDone = XTARVO_OK_GROUP_AUDIT;
inline constexpr int kUserAuditDone = XTARVO_OK_USER_AUDIT;
inline constexpr int kChownDone = XTARVO_OK_CHANGE_OWNERSHIP;
inline constexpr int kAcceptChownDone = XTARVO_OK_ACCEPT_OWNERSHIP;
// XTARVO_OK_GETVAULT, reported by Xtarvo_GetVault with the vault's part limits and usage.
inline constexpr int kVaultDone = XTARVO_OK_GETVAULT;
inline constexpr int kRemoveFromAclDone = XTARVO_OK_REMOVE_FROM_ACL;
inline constexpr int kRemoveRevisionsDone = XTARVO_OK_REMOVE_REVISIONS;
// kRestoreDone is XTARVO_OK_DESERIALIZE.
inline constexpr int kRestoreDone = XTARVO_OK_DESERIALIZE;
inline constexpr int kSearchDone = XTARVO_OK_SEARCH_USERS;
inline constexpr int kCancelTicketDone = XTARVO_OK_CANCEL_TICKET;
inline constexpr int kSharingStatusDone = XTARVO_OK_SHARING_STATUS;
inline constexpr int kNotificationsDone = XTARVO_OK_NOTIFICATIONS;
