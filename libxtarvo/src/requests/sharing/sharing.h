// Sharing directories with users and groups, accepting what was offered,
// changes of owner, and the notifications that carry the offers.
#pragma once

#include <cryptopp/rsa.h>

#include "requests/directories/dir_command.h"

// The frame of the offers of a directory to a user or a group (a share, a
// change of owner): the offer is sent once both the directory's key and
// the receiver's key (a user's public key, a group's key) are here.
class Xtarvo_DirOffer : public Xtarvo_DirCommand {
public:
    using Xtarvo_DirCommand::Xtarvo_DirCommand;
    ~Xtarvo_DirOffer() override;
    // Takes the offer's data and asks for the directory's key; the caller
    // then asks for the receiver's.
    int begin(const xtarvo_path *dir, xtarvo_puid_t receiver, unsigned long ttl, const char *info);

    xtarvo_path *path = nullptr;
    std::basic_string<unsigned char> target;
    unsigned long ttl = 0;
    char *info = nullptr;
    long access = 0;  // the rights a share grants, and for how long
    long from = 0;
    long to = 0;
};

// An offer to a user: the receiver's public key comes from the service.
class Xtarvo_UserOffer : public Xtarvo_DirOffer {
public:
    using Xtarvo_DirOffer::Xtarvo_DirOffer;
    long onFinalReply(long sid, ReplyTarvoV3_t *reply) override;
    // Sends the lookup of the receiver's public key.
    int askReceiverKey();

    CryptoPP::RSAFunction public_key;
    long info_sid = 0;
    bool have_public_key = false;
    xtarvo_share_result_t result{};

protected:
    // The end of an offer the service answered with its ticket.
    virtual void onOffered() = 0;
};

class Xtarvo_ShareDirU : public Xtarvo_UserOffer {
public:
    using Xtarvo_UserOffer::Xtarvo_UserOffer;
    int makeRequest() override;

protected:
    void onOffered() override;
};

class Xtarvo_AcceptShareU : public Xtarvo_NewEntry {
public:
    using Xtarvo_NewEntry::Xtarvo_NewEntry;
    ~Xtarvo_AcceptShareU() override;
    void deferredInit() override;
    int makeRequest() override;
    long onFinalReply(long sid, ReplyTarvoV3_t *reply) override;

    char *ticket = nullptr;
    SecretKey *shared_key = nullptr;
    std::basic_string<unsigned char> wrapped_key;
};

class Xtarvo_ShareDirG : public Xtarvo_DirOffer {
public:
    using Xtarvo_DirOffer::Xtarvo_DirOffer;
    ~Xtarvo_ShareDirG() override;
    int makeRequest() override;
    long onFinalReply(long sid, ReplyTarvoV3_t *reply) override;

    SecretKey *group_key = nullptr;
    long group_sid = 0;
    bool have_group_key = false;
};

class Xtarvo_ChangeOwnership : public Xtarvo_UserOffer {
public:
    using Xtarvo_UserOffer::Xtarvo_UserOffer;
    int makeRequest() override;

protected:
    void onOffered() override;
};

class Xtarvo_AcceptShareG : public Xtarvo_NewEntry {
public:
    using Xtarvo_NewEntry::Xtarvo_NewEntry;
    ~Xtarvo_AcceptShareG() override;
    int makeRequest() override;
    long onFinalReply(long sid, ReplyTarvoV3_t *reply) override;

    char *ticket = nullptr;
};

class Xtarvo_AcceptChangeOwnership : public XtarvoBasicSession {
public:
    Xtarvo_AcceptChangeOwnership(xtarvo_session **s, void *userData) : XtarvoBasicSession(s, userData, nullptr) {}
    ~Xtarvo_AcceptChangeOwnership() override;
    void deferredInit() override;
    long onReply(long sid, ReplyTarvoV3_t *reply) override;

    std::basic_string<unsigned char> wrapped_key;
    char *ticket = nullptr;
};

class Xtarvo_NotificationsState : public XtarvoBasicSession {
public:
    Xtarvo_NotificationsState(xtarvo_session **s, void *userData) : XtarvoBasicSession(s, userData, nullptr) {}
    int init(long from, long to, const xtarvo_path *path, xtarvo_puid_t group, int onlyNew);
    long onReply(long sid, ReplyTarvoV3_t *reply) override;
};

class Xtarvo_Notifications : public XtarvoBasicSession {
public:
    Xtarvo_Notifications(xtarvo_session **s, void *userData) : XtarvoBasicSession(s, userData, nullptr) {}
    long onReply(long sid, ReplyTarvoV3_t *reply) override;
};
