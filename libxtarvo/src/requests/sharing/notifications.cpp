// The notifications of the user, and the sharing status of the user, a
// path or a group.
#include "requests/sharing/sharing_support.h"

extern "C" {
#include "DateTimeAccess.h"
#include "GetGroupNotificationsStateCommand.h"
#include "GetNotificationsCommand.h"
#include "GetNotificationsStateCommand.h"
#include "GetPathNotificationsStateCommand.h"
#include "NotificationEntry.h"
#include "NotificationStateEntry.h"
}

using namespace sharing_support;

// ------------------------------------------------------------ notifications

namespace {

void fillAccessTimes(const DateTimeAccess_t *times, long &to, long &from)
{
    // Without a time record, both ends come back as 0. Note the order of the parameters: to first,
    // then from.
    to = times ? times->to : 0;
    from = times ? times->frm : 0;
}

// Builds one record; `info` receives the copied text to free afterwards.
void fillNotification(const NotificationEntry_t &entry, xtarvo_notification_t &n, char *&info)
{
    // The record is zeroed first, so union fields that a given type does not fill stay zero or
    // null.
    std::memset(&n, 0, sizeof n);
    info = nullptr;
    // The id, the ticket and the key fields point straight into the reply's buffers and are valid
    // only while the reply is alive; only the info text is copied.
    n.id = entry.id.buf;
    n.id_size = static_cast<size_t>(entry.id.size);
    n.datetime = entry.datetime;
    n.ttl = xtarvo_asn_long(entry.ttl);
    // A state outside 0..4 is reported as 255; for example, a state of 7 becomes 255.
    n.state = entry.state >= 0 && entry.state <= 4 ? static_cast<int>(entry.state) : 255;
    const NotificationType_t &type = entry.type;
    auto ticket = [&n](const OCTET_STRING_t &t) {
        n.ticket = t.buf;
        n.ticket_size = static_cast<size_t>(t.size);
    };
    // Type codes handed out: share 0, sharegroup 1, chown 2, groupadd 3, groupdir 4, newuser 5,
    // useraccepted 6, and 255 for anything else.
    switch (type.present) {
    case NotificationType_PR_share: {
        const ShareNotification_t &v = type.choice.share;
        n.type = 0;
        ticket(v.ticket);
        n.u.share = {
            v.enckey.buf, static_cast<size_t>(v.enckey.size), pointInto(v.sourcepuid), xtarvo_ac2flags(&v.access), 0, 0,
            nullptr};
        fillAccessTimes(v.datetime, n.u.share.access_to, n.u.share.access_from);
        // The copied text is stored both in the record and in `info`, so the caller can free it
        // after the record has been reported.
        n.u.share.info = info = xtarvo_str_new_from_asn(&v.info);
        break;
    }
    case NotificationType_PR_sharegroup:
    // Both alternatives fill the same group record; `add` picks which alternative's fields are
    // read, and only those fields are read.
    case NotificationType_PR_groupadd: {
        const GroupShareNotification_t &v = type.choice.sharegroup;
        const GroupAddNotification_t &a = type.choice.groupadd;
        const bool add = type.present == NotificationType_PR_groupadd;
        n.type = add ? 3 : 1;
        ticket(add ? a.ticket : v.ticket);
        const OCTET_STRING_t &key = add ? a.encgrpkey : v.encgrpkey;
        n.u.group = {key.buf,
                     static_cast<size_t>(key.size),
                     pointInto(add ? a.sourcepuid : v.sourcepuid),
                     pointInto(add ? a.targetgroup : v.targetgroup),
                     xtarvo_ac2flags(add ? &a.access : &v.access),
                     0,
                     0,
                     nullptr};
        fillAccessTimes(add ? a.datetime : v.datetime, n.u.group.access_to, n.u.group.access_from);
        n.u.group.info = info = xtarvo_str_new_from_asn(add ? &a.info : &v.info);
        break;
    }
    case NotificationType_PR_chown: {
        const ChangeOwnershipNotification_t &v = type.choice.chown;
        n.type = 2;
        ticket(v.ticket);
        n.u.chown = {v.enckey.buf, static_cast<size_t>(v.enckey.size), pointInto(v.sourcepuid), nullptr};
        n.u.chown.info = info = xtarvo_str_new_from_asn(&v.info);
        break;
    }
    case NotificationType_PR_groupdir: {
        const GroupShareDirNotification_t &v = type.choice.groupdir;
        n.type = 4;
        ticket(v.ticket);
        n.u.groupdir.group = pointInto(v.targetgroup);
        n.u.groupdir.info = info = xtarvo_str_new_from_asn(&v.info);
        break;
    }
    // This type and the next one copy no text, so `info` stays null and the release step frees
    // nothing.
    case NotificationType_PR_newuser:
        n.type = 5;
        ticket(type.choice.newuser.ticket);
        n.u.newuser.source = pointInto(type.choice.newuser.sourcepuid);
        break;
    case NotificationType_PR_useraccepted: {
        const UserAcceptedNotification_t &v = type.choice.useraccepted;
        n.type = 6;
        ticket(v.ticket);
        n.u.useraccepted = {v.encgrpkey.buf, static_cast<size_t>(v.encgrpkey.size), pointInto(v.sourcepuid)};
        break;
    }
    default:
        n.type = 255;
        break;
    }
}

}  // namespace

long Xtarvo_Notifications::onReply(long, ReplyTarvoV3_t *reply)
{
    const auto &entries = reply->choice.notify.entries.list;
    // `info` is shared between the two callbacks: each fill sets it to that record's copied text,
    // and each release frees and clears it. This depends on every record being released before the
    // next one is filled.
    char *info = nullptr;
    reportRecords<xtarvo_notification_t>(
        this, XTARVO_OK_NOTIFICATIONS, entries.count,
        [&](int i, xtarvo_notification_t &record) { fillNotification(*entries.array[i], record, info); },
        [&](xtarvo_notification_t &) {
            std::free(info);
            info = nullptr;
        });
    return 1;
}

extern "C" XTARVO_EXPORT int xtarvo_get_notifications(xtarvo_session **s, void *userData, int onlyNew, long from,
                                                      long to)
{
    if (int rc = needLogin(s))
        return rc;
    return start(s, new Xtarvo_Notifications(s, userData), [&](Xtarvo_Notifications *o) {
        XTLOG(XLOG_DEBUG, "Getting notifications");
        GetNotificationsCommand_t command{};
        // The onlynew marker is allocated only when requested; when it is absent, all
        // notifications are asked for.
        if (onlyNew)
            command.onlynew = static_cast<NULL_t *>(std::calloc(1, sizeof(NULL_t)));
        // When both ends are 0 the range is null and the request carries no date limit.
        command.range = makeRange(from, to);
        return sendAndReset(o, RequestTarvoV3_PR_notify, asn_DEF_GetNotificationsCommand, command,
                            ReplyTarvoV3_PR_notify);
    });
}

// ------------------------------------------------------------ sharing status

namespace {

int sharingStatus(xtarvo_session **s, void *userData, long from, long to, const xtarvo_path *path, xtarvo_puid_t group,
                  int onlyNew)
{
    if (int rc = needLogin(s))
        return rc;
    // A path combined with any group data or size is refused, and so is a path that is not a
    // directory.
    if ((path && (group.data || group.size)) || (path && !xtarvo_path_is_dir(path)))
        return refuse(s, XTARVO_E_PARAMS);
    return start(s, new Xtarvo_NotificationsState(s, userData),
                 [&](Xtarvo_NotificationsState *o) { return o->init(from, to, path, group, onlyNew); });
}

}  // namespace

int Xtarvo_NotificationsState::init(long from, long to, const xtarvo_path *path, xtarvo_puid_t group, int onlyNew)
{
    XTLOG(XLOG_DEBUG, "Getting notifications");
    // Each call allocates its own marker, so every command owns its own copy.
    auto flag = [onlyNew] { return onlyNew ? static_cast<NULL_t *>(std::calloc(1, sizeof(NULL_t))) : nullptr; };
    if (path) {
        GetPathNotificationsStateCommand_t command{};
        xtarvo_path_to_asn(&command.path, path);
        command.onlynew = flag();
        command.range = makeRange(from, to);
        return sendAndReset(this, RequestTarvoV3_PR_notifypath, asn_DEF_GetPathNotificationsStateCommand, command,
                            ReplyTarvoV3_PR_notifystate);
    }
    // A group is used only when it has both data and a size; anything else falls through to the
    // user-wide status.
    if (group.data && group.size) {
        GetGroupNotificationsStateCommand_t command{};
        putBytes(command.gid, group.data, group.size);
        command.onlynew = flag();
        command.range = makeRange(from, to);
        return sendAndReset(this, RequestTarvoV3_PR_notifygroup, asn_DEF_GetGroupNotificationsStateCommand, command,
                            ReplyTarvoV3_PR_notifystate);
    }
    GetNotificationsStateCommand_t command{};
    command.onlynew = flag();
    command.range = makeRange(from, to);
    return sendAndReset(this, RequestTarvoV3_PR_notifystate, asn_DEF_GetNotificationsStateCommand, command,
                        ReplyTarvoV3_PR_notifystate);
}

long Xtarvo_NotificationsState::onReply(long, ReplyTarvoV3_t *reply)
{
    const auto &entries = reply->choice.notifystate.entries.list;
    auto fill = [&entries](int i, xtarvo_share_state_t &record) {
        const NotificationStateEntry_t &entry = *entries.array[i];
        record.id = entry.id.buf;
        record.id_size = static_cast<size_t>(entry.id.size);
        record.datetime = entry.datetime;
        record.ttl = xtarvo_asn_long(entry.ttl);
        // State is clamped to 0..4 and type to 0..5; values outside these ranges become 255.
        record.state = entry.state >= 0 && entry.state <= 4 ? static_cast<int>(entry.state) : 255;
        record.type = entry.type >= 0 && entry.type <= 5 ? static_cast<int>(entry.type) : 255;
        record.target = pointInto(entry.targetpuid);
        // Without a target group the record gets an empty puid rather than leaving the field
        // unset.
        record.target_group = entry.targetgid ? pointInto(*entry.targetgid) : xtarvo_puid_t{nullptr, 0};
        // Ticket and info are copied for each record and freed by the release callback once the
        // record has been reported.
        record.ticket = xtarvo_str_new_from_asn(&entry.ticket);
        record.info = xtarvo_str_new_from_asn(&entry.info);
    };
    auto release = [](xtarvo_share_state_t &record) {
        std::free(record.ticket);
        std::free(record.info);
    };
    reportRecords<xtarvo_share_state_t>(this, XTARVO_OK_SHARING_STATUS, entries.count, fill, release);
    return 1;
}

extern "C" XTARVO_EXPORT int xtarvo_get_sharing_status(xtarvo_session **s, void *userData, long from, long to,
                                                       int onlyNew)
{
    return sharingStatus(s, userData, from, to, nullptr, {nullptr, 0}, onlyNew);
}

extern "C" XTARVO_EXPORT int xtarvo_get_path_sharing_status(xtarvo_session **s, void *userData, long from, long to,
                                                            xtarvo_path *dir, int onlyNew)
{
    // A null directory is refused here, because sharingStatus would treat a null path as a request
    // for the user-wide status.
    if (dir == nullptr)
        return refuse(s, XTARVO_E_PARAMS);
    return sharingStatus(s, userData, from, to, dir, {nullptr, 0}, onlyNew);
}

extern "C" XTARVO_EXPORT int xtarvo_get_group_sharing_status(xtarvo_session **s, void *userData, long from, long to,
                                                             xtarvo_puid_t group, int onlyNew)
{
    // An empty group, with no data or no size, yields the user-wide status instead of a group's
    // status.
    return sharingStatus(s, userData, from, to, nullptr, group, onlyNew);
}
