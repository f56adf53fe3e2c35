// Which APDUs of the front end may reach the key. The front end is a peer:
// whatever it sends is judged by the kind of card message that carries it.
//
// The key-management commands (INS F0, F2, F4: list, export, import and
// delete keys, cipher select and process) and PUT TICKET of an '@' ticket
// (INS DA, P1 02) are never the front end's business, whatever class byte
// they come with; they are refused before the class rules look at the APDU.
#include <initializer_list>

#include "TokenDevice.h"
#include "wire/key_apdu.h"

namespace vxtoken {

namespace {

namespace key = halvane::wire::key;
namespace ap = halvane::wire::key::applet;

bool p1In(unsigned char p1, std::initializer_list<unsigned char> values)
{
    for (unsigned char v : values) {
        if (v == p1)
            return true;
    }
    return false;
}

}  // namespace

bool TokenDevice::isVadiDiAPDUSafe(int kind, const unsigned char *apdu, size_t length)
{
    if (!apdu || length < 4)
        return false;
    const unsigned char cla = apdu[0], ins = apdu[1], p1 = apdu[2], p2 = apdu[3];

    if (ins == key::ins::kKeys || ins == key::ins::kCipherSelect || ins == key::ins::kCipherProcess)
        return false;
    if (ins == key::ins::kPutTicket && p1 == key::ticket::kCcw)
        return false;

    if ((cla & 0x60) == 0x60)
        return true;
    if ((cla & 0x40) == 0 && (cla & 0x0C) != 0)
        return true;

    switch (kind) {
    case CARD_MESSAGE_TO_CARD:
        return !(ins == key::ins::kApplet &&
                 p1In(p1,
                      {ap::kRecovery, ap::kExportIdentity, ap::kImportIdentity, ap::kExportIdentityAndBlank,
                       ap::kImportIdentityConfirmed}));
    case CARD_MESSAGE_SAVE_CARD_REPLY:
        return !(ins == key::ins::kApplet &&
                 p1In(p1, {ap::kRecovery, ap::kImportIdentity, ap::kImportIdentityConfirmed}));
    case CARD_MESSAGE_SEND_SAVED_DATA:
        return !(ins == key::ins::kApplet &&
                 p1In(p1, {ap::kRecovery, ap::kExportIdentity, ap::kExportIdentityAndBlank}));
    case CARD_MESSAGE_RECOVERY_KEY:
        if (ins == key::ins::kApplet &&
            p1In(p1,
                 {ap::kExportIdentity, ap::kImportIdentity, ap::kExportIdentityAndBlank, ap::kImportIdentityConfirmed}))
            return false;
        return !(p1 == ap::kRecovery && p2 == 0x00);
    default:
        // Kinds outside 2-11, and the kinds that carry no APDU for the key.
        return false;
    }
}

}  // namespace vxtoken
