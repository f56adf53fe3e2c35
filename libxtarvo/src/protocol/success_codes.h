// The positive code each operation of the library completes with: what the
// completion callback finds in the session's `code` on success (an
// operation that reports several records reports each with its code).
#pragma once

inline constexpr int kLoginDone = 1;
inline constexpr int kListDone = 2;
inline constexpr int kMkdirDone = 3;
inline constexpr int kCleanupDone = 4;
inline constexpr int kRenameDone = 5;
inline constexpr int kRemoveDone = 6;
inline constexpr int kCreateFileDone = 7;
inline constexpr int kShareDone = 8;
inline constexpr int kAcceptShareDone = 9;
inline constexpr int kNewRevisionDone = 10;
inline constexpr int kStoreDone = 11;
inline constexpr int kFetchDone = 12;
inline constexpr int kFinishDone = 13;
inline constexpr int kCancelDone = 14;
inline constexpr int kLogoutDone = 15;
inline constexpr int kCleanAclDone = 16;
inline constexpr int kModifyAclDone = 17;
inline constexpr int kFindUserDone = 20;
inline constexpr int kCreateGroupDone = 21;
inline constexpr int kListGroupsDone = 22;
inline constexpr int kDeleteGroupDone = 23;
inline constexpr int kGroupInfoDone = 24;
inline constexpr int kInviteDone = 25;
inline constexpr int kAcceptInviteDone = 26;
inline constexpr int kRemoveMemberDone = 27;
inline constexpr int kModifyMemberDone = 28;
inline constexpr int kClearAccessDone = 29;
inline constexpr int kUserListDone = 30;
inline constexpr int kAcceptGroupShareDone = 31;
inline constexpr int kUserInfoDone = 32;
inline constexpr int kRejectDone = 33;
inline constexpr int kGetFileDone = 34;
inline constexpr int kMoveDone = 35;
inline constexpr int kDirAuditDone = 36;
inline constexpr int kGroupAuditDone = 37;
inline constexpr int kUserAuditDone = 38;
inline constexpr int kChownDone = 39;
inline constexpr int kAcceptChownDone = 40;
inline constexpr int kVaultDone = 43;
inline constexpr int kRemoveFromAclDone = 44;
inline constexpr int kRemoveRevisionsDone = 45;
inline constexpr int kRestoreDone = 46;
inline constexpr int kSearchDone = 47;
inline constexpr int kCancelTicketDone = 48;
inline constexpr int kSharingStatusDone = 254;
inline constexpr int kNotificationsDone = 255;
