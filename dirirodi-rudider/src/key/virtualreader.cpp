/*
 * Finds the PC/SC readers whose names start with the virtual-reader prefix and drives each through
 * vendor control codes, attributes and status calls. Every PC/SC call goes through the
 * VReaderPcscApi table held by value, so a VReader built with a scripted table never touches the
 * system service. A reader owns its own context from construction and a card handle only between
 * open() and close(). The control helpers and the pairing, discovery and eject methods need an
 * open connection, while the two status-change waits use the context alone. Methods return the
 * PC/SC code, with 0 for success.
 */
#include "key/virtualreader.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "vxlogger.h"

const char VReader::kNamePrefix[] = "Vexlor Virtual Card Reader";

namespace {

constexpr char kComponent[] = "dashboard";
constexpr int kErrorLevel = 1;
constexpr DWORD kReaderNameBufferSize = 2048;
constexpr DWORD kAtrBufferSize = 256;

// usleep counts microseconds, hence the factor of 1000.
void systemSleep(unsigned milliseconds) { ::usleep(milliseconds * 1000); }

// Lowest byte first: 0x01020304 becomes the bytes 04 03 02 01.
std::string littleEndian(unsigned value)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

void logFailure(const char *call, LONG code)
{
    vxlogger_log(kErrorLevel, kComponent, "Error in %s: %x", call, static_cast<unsigned>(code));
}

}  // namespace

VReaderPcscApi VReaderPcscApi::system()
{
    return VReaderPcscApi{&SCardEstablishContext, &SCardReleaseContext,  &SCardCancel,  &SCardListReaders,
                          &SCardConnect,          &SCardDisconnect,      &SCardControl, &SCardGetAttrib,
                          &SCardStatus,           &SCardGetStatusChange, &systemSleep};
}

// A null name becomes an empty one. A failed context is only logged, and the object is still
// built.
VReader::VReader(const char *name, const VReaderPcscApi &pcsc) : readerName(name ? name : ""), api(pcsc)
{
    vxlogger_log(VXLOGGER_DEBUG, kComponent, "Trying to open reader: %s", readerName.c_str());
    if (LONG rv = api.establishContext(SCARD_SCOPE_USER, nullptr, nullptr, &hContext); rv != SCARD_S_SUCCESS)
        logFailure("SCardEstablishContext", rv);
}

// The copy gets a context of its own and no card connection, so each object releases only the
// handles it opened.
VReader::VReader(const VReader &other) : VReader(other.readerName.c_str(), other.api) {}

VReader::~VReader() { release(); }

// The disconnect comes first and the context release last, so no call is left on the context as it
// goes.
void VReader::release()
{
    api.disconnect(hCard, SCARD_LEAVE_CARD);
    // Ends a status-change wait still pending on this context.
    api.cancel(hContext);
    api.releaseContext(hContext);
}

// The readers are heap objects that the caller owns and hands back to freeReaders. Any failure
// before the walk returns an empty list after logging.
std::vector<VReader *> VReader::getReaders(const VReaderPcscApi &api)
{
    std::vector<VReader *> readers;
    SCARDCONTEXT context = 0;
    if (LONG rv = api.establishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context); rv != SCARD_S_SUCCESS) {
        logFailure("SCardEstablishContext", rv);
        return readers;
    }
    std::vector<char> names;
    // One call asks the size and a second fills the buffer; the two repeat until the fill succeeds
    // with exactly the size first asked for.
    for (;;) {
        DWORD needed = 0;
        LONG rv = api.listReaders(context, nullptr, nullptr, &needed);
        if (rv != SCARD_S_SUCCESS) {
            logFailure("SCardListReaders", rv);
            api.releaseContext(context);
            return readers;
        }
        names.assign(needed, '\0');
        DWORD length = needed;
        rv = api.listReaders(context, nullptr, names.data(), &length);
        if (rv != SCARD_S_SUCCESS && rv != static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER)) {
            logFailure("SCardListReaders", rv);
            api.releaseContext(context);
            return readers;
        }
        // The reader set changed between the two calls: size again.
        if (rv == SCARD_S_SUCCESS && length == needed)
            break;
    }
    // Walk the multi-string, never past the bytes the service filled in.
    const size_t prefixLength = std::strlen(kNamePrefix);
    size_t at = 0;
    // The names are NUL-separated and end at an empty one: "A\0B\0\0" yields "A" and "B", and the
    // walk also stops at the buffer's end.
    while (at < names.size() && names[at] != '\0') {
        const size_t end = std::find(names.begin() + static_cast<long>(at), names.end(), '\0') - names.begin();
        const std::string name(names.data() + at, end - at);
        vxlogger_logw(VXLOGGER_NOTICE, kComponent, L"Reader: %s", name.c_str());
        // Only names that begin with the full prefix are kept; other readers are merely logged.
        if (name.size() >= prefixLength && name.compare(0, prefixLength, kNamePrefix) == 0)
            readers.push_back(new VReader(name.c_str(), api));
        at = end + 1;
    }
    api.releaseContext(context);
    return readers;
}

void VReader::freeReaders(std::vector<VReader *> &readers)
{
    for (VReader *reader : readers)
        delete reader;
    readers.clear();
}

// The -1 marker that construction, a failed open and close leave in hCard reads as not connected.
bool VReader::connected() const { return static_cast<long>(hCard) > 0; }

// Direct mode is tried first. If another process holds the reader, a shared T0/T1 connection is
// tried instead. Connecting again while connected does nothing and returns 0.
int VReader::open()
{
    if (connected())
        return 0;
    DWORD protocol = 0;
    LONG rv = api.connect(hContext, readerName.c_str(), SCARD_SHARE_DIRECT, 0, &hCard, &protocol);
    if (rv == static_cast<LONG>(SCARD_E_SHARING_VIOLATION))
        rv = api.connect(hContext, readerName.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                         &hCard, &protocol);
    if (rv != SCARD_S_SUCCESS) {
        logFailure("SCardConnect", rv);
        hCard = static_cast<SCARDHANDLE>(-1);
    }
    return static_cast<int>(rv);
}

void VReader::close()
{
    api.disconnect(hCard, SCARD_LEAVE_CARD);
    hCard = static_cast<SCARDHANDLE>(-1);
}

// The size of out is the reply capacity the driver may fill. On success out shrinks to the bytes
// returned, so a 4-byte out with 2 returned keeps 2. Empty buffers go down as null pointers.
int VReader::control(DWORD code, const std::string &in, std::string &out)
{
    DWORD returned = 0;
    const LONG rv = api.control(hCard, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                                out.empty() ? nullptr : out.data(), static_cast<DWORD>(out.size()), &returned);
    if (rv != SCARD_S_SUCCESS) {
        logFailure("SCardControl", rv);
        return static_cast<int>(rv);
    }
    out.resize(std::min<size_t>(returned, out.size()));
    return 0;
}

int VReader::sendCommand(unsigned code, const std::string &in, std::string &out) { return control(code, in, out); }

// The value is sent as four little-endian bytes, and no reply is expected.
int VReader::controlValue(DWORD code, unsigned value)
{
    std::string none;
    return control(code, littleEndian(value), none);
}

// Any non-zero byte in the 4-byte reply counts as enabled. A failed call leaves enabled false.
int VReader::query(DWORD code, bool &enabled)
{
    enabled = false;
    std::string reply(kFlagSize, '\0');
    const int rv = control(code, {}, reply);
    if (rv == 0)
        enabled = reply.find_first_not_of('\0') != std::string::npos;
    return rv;
}

// As with control, the caller sizes out to the capacity it allows, and out is trimmed to what the
// driver wrote.
int VReader::getAttr(unsigned attribute, std::string &out)
{
    DWORD length = static_cast<DWORD>(out.size());
    const LONG rv = api.getAttrib(hCard, attribute, reinterpret_cast<LPBYTE>(out.data()), &length);
    if (rv != SCARD_S_SUCCESS) {
        logFailure("SCardGetAttrib", rv);
        return static_cast<int>(rv);
    }
    out.resize(std::min<size_t>(length, out.size()));
    return 0;
}

// The reader name the call returns is discarded, and the ATR is clamped to the local buffer.
int VReader::getStatus(unsigned &state, std::string &atr)
{
    char name[kReaderNameBufferSize];
    DWORD nameLength = sizeof name;
    BYTE atrBytes[kAtrBufferSize];
    DWORD atrLength = sizeof atrBytes;
    DWORD cardState = 0, protocol = 0;
    const LONG rv = api.status(hCard, name, &nameLength, &cardState, &protocol, atrBytes, &atrLength);
    if (rv != SCARD_S_SUCCESS) {
        logFailure("SCardStatus", rv);
        return static_cast<int>(rv);
    }
    state = static_cast<unsigned>(cardState);
    atr.assign(reinterpret_cast<const char *>(atrBytes), std::min<DWORD>(atrLength, sizeof atrBytes));
    return 0;
}

// The wait starts from the last known readerState, so it returns on a change from that state.
// readerState moves only on success, and a timeout or cancel leaves it unchanged.
int VReader::waitStatusChange(unsigned timeoutMs)
{
    SCARD_READERSTATE state{};
    state.szReader = readerName.c_str();
    state.dwCurrentState = readerState;
    const LONG rv = api.getStatusChange(hContext, timeoutMs, &state, 1);
    if (rv == SCARD_S_SUCCESS)
        readerState = static_cast<unsigned>(state.dwEventState);
    return static_cast<int>(rv);
}

// An unaware current state with a zero timeout reports the present state at once. inserted is
// written only on success.
int VReader::isInserted(bool &inserted)
{
    SCARD_READERSTATE state{};
    state.szReader = readerName.c_str();
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    const LONG rv = api.getStatusChange(hContext, 0, &state, 1);
    if (rv == SCARD_S_SUCCESS) {
        readerState = static_cast<unsigned>(state.dwEventState);
        inserted = (readerState & SCARD_STATE_PRESENT) != 0;
    }
    return static_cast<int>(rv);
}

int VReader::enableDiscovery(unsigned value) { return controlValue(IOCTL_SMARTCARD_ENABLE_DISCOVERY, value); }

int VReader::disableDiscovery()
{
    std::string none;
    return control(IOCTL_SMARTCARD_DISABLE_DISCOVERY, {}, none);
}

int VReader::isDiscoveryEnabled(bool &enabled) { return query(IOCTL_SMARTCARD_DISCOVERY_ENABLED, enabled); }

int VReader::isPairingEnabled(bool &enabled) { return query(IOCTL_SMARTCARD_PAIRING_ENABLED, enabled); }

int VReader::startDHPairing(unsigned value) { return controlValue(IOCTL_SMARTCARD_DHPAIRING_START, value); }

int VReader::approveDHPairing(unsigned value) { return controlValue(IOCTL_SMARTCARD_DHPAIRING_APPROVE, value); }

int VReader::stopPairing()
{
    std::string none;
    return control(IOCTL_SMARTCARD_STOP_PAIRING, {}, none);
}

int VReader::eject()
{
    std::string none;
    return control(IOCTL_SMARTCARD_EJECT, {}, none);
}

// Reply layout: byte 0 is the state. Only when it is done do bytes 1 to 4 follow as a
// little-endian value and the rest as data, e.g. 02 10 00 00 00 AB gives value 16 and data AB. For
// other states value and data are left untouched.
int VReader::getDHPairingInfo(unsigned char &state, unsigned &value, std::string &data)
{
    std::string reply(kPairingInfoSize, '\0');
    if (int rv = control(IOCTL_SMARTCARD_DHPAIRING_INFO, {}, reply); rv != 0)
        return rv;
    const auto insufficient = [] {
        vxlogger_log(kErrorLevel, kComponent, "IOCTL_SMARTCARD_DHPAIRING_INFO returned insufficient data");
        return static_cast<int>(SCARD_E_UNEXPECTED);
    };
    if (reply.empty())
        return insufficient();
    state = static_cast<unsigned char>(reply[0]);
    if (state == kPairingDone) {
        if (reply.size() < 5)
            return insufficient();
        value = 0;
        for (int i = 0; i < 4; ++i)
            value |= static_cast<unsigned>(static_cast<unsigned char>(reply[static_cast<size_t>(1 + i)])) << (8 * i);
        data = reply.substr(5);
    }
    return 0;
}

// Starts a pairing, then polls its state once a second while it runs. It returns 0 when the
// pairing is done, kNoPairing when none is running, and the raw state byte for any other state.
// stopPairing is sent only when a state read fails.
int VReader::doDHPairing(unsigned value, unsigned &result, std::string &data)
{
    if (int rv = startDHPairing(value); rv != 0)
        return rv;
    unsigned char state = kPairingNone;
    if (int rv = getDHPairingInfo(state, result, data); rv != 0) {
        stopPairing();
        return rv;
    }
    for (;;) {
        switch (state) {
        case kPairingDone:
            return 0;
        case kPairingNone:
            return kNoPairing;
        case kPairingRunning:
            api.sleepMs(1000);
            state = kPairingNone;
            if (int rv = getDHPairingInfo(state, result, data); rv != 0) {
                stopPairing();
                return rv;
            }
            break;
        default:
            return state;
        }
    }
}

// Both strings are sized to the attribute capacity first. The second attribute is not read when
// the first read fails.
int VReader::getDeviceName(std::string &first, std::string &second)
{
    first.assign(kAttrSize, '\0');
    second.assign(kAttrSize, '\0');
    if (int rv = getAttr(kAttrDeviceFirst, first); rv != 0)
        return rv;
    return getAttr(kAttrDeviceSecond, second);
}
