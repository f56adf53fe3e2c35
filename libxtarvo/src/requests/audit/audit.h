// The audit trails of a directory, a group and the user.
#pragma once

#include "requests/directories/dir_command.h"

// The three readers of the audit trail; `kind` is the history alternative
// each accepts. The directory reader first makes sure of the directory's
// key.
class Xtarvo_GetDirAudit : public Xtarvo_DirCommand {
public:
    using Xtarvo_DirCommand::Xtarvo_DirCommand;
    ~Xtarvo_GetDirAudit() override;
    int makeRequest() override;
    long onFinalReply(long sid, ReplyTarvoV3_t *reply) override;

    xtarvo_path *path = nullptr;
    long from = 0;
    long to = 0;
    long history_sid = 0;
};

class Xtarvo_GetGroupAudit : public XtarvoBasicSession {
public:
    Xtarvo_GetGroupAudit(xtarvo_session **s, void *userData) : XtarvoBasicSession(s, userData, nullptr) {}
    long onReply(long sid, ReplyTarvoV3_t *reply) override;
};

class Xtarvo_GetUserAudit : public XtarvoBasicSession {
public:
    Xtarvo_GetUserAudit(xtarvo_session **s, void *userData) : XtarvoBasicSession(s, userData, nullptr) {}
    long onReply(long sid, ReplyTarvoV3_t *reply) override;
};
