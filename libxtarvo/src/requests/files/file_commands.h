// A file's record and its revisions: reading the record, making the file,
// opening, finishing, cancelling and removing revisions. They work in a
// directory, so they share the directory-command frame.
#pragma once

#include "requests/directories/dir_command.h"

class Xtarvo_GetFile : public XtarvoBasicSession {
public:
    Xtarvo_GetFile(xtarvo_session **s, void *userData) : XtarvoBasicSession(s, userData, nullptr) {}
    ~Xtarvo_GetFile() override;
    long onReply(long sid, ReplyTarvoV3_t *reply) override;

    xtarvo_path *path = nullptr;
};

class Xtarvo_CreateFile : public Xtarvo_DirCommand {
public:
    using Xtarvo_DirCommand::Xtarvo_DirCommand;
    ~Xtarvo_CreateFile() override;
    int makeRequest() override;
    long onFinalReply(long sid, ReplyTarvoV3_t *reply) override;

    xtarvo_path *dir = nullptr;
    char *name = nullptr;
};

class Xtarvo_NewRevision : public Xtarvo_DirCommand {
public:
    using Xtarvo_DirCommand::Xtarvo_DirCommand;
    ~Xtarvo_NewRevision() override;
    int makeRequest() override;
    long onFinalReply(long sid, ReplyTarvoV3_t *reply) override;

    xtarvo_path *parent_path = nullptr;
    xtarvo_path *file = nullptr;
};

class Xtarvo_FinishRevision : public Xtarvo_DirCommand {
public:
    using Xtarvo_DirCommand::Xtarvo_DirCommand;
    ~Xtarvo_FinishRevision() override;
    int makeRequest() override;
    long onFinalReply(long sid, ReplyTarvoV3_t *reply) override;

    xtarvo_path *file = nullptr;
    int revision = 0;
    uint32_t size = 0;
};

using Xtarvo_CancelRevision = Xtarvo_OkCommand;
using Xtarvo_RemoveRevisions = Xtarvo_OkCommand;
