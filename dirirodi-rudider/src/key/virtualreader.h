// Control of the maker's virtual card reader: a PC/SC reader whose driver
// takes vendor control codes (discovery on and off, a Diffie-Hellman
// pairing, eject) and names the device behind it by two vendor attributes.
// One VReader wraps one such reader with a PC/SC context of its own and a
// card connection in direct mode.
#ifndef DASHBOARD_VIRTUALREADER_H
#define DASHBOARD_VIRTUALREADER_H

#include <string>
#include <vector>

#include <PCSC/winscard.h>

// The PC/SC calls a VReader makes; the system's by default. Tests put a
// scripted reader driver in their place.
struct VReaderPcscApi {
    LONG (*establishContext)(DWORD scope, LPCVOID reserved1, LPCVOID reserved2, LPSCARDCONTEXT context);
    LONG (*releaseContext)(SCARDCONTEXT context);
    LONG (*cancel)(SCARDCONTEXT context);
    LONG (*listReaders)(SCARDCONTEXT context, LPCSTR groups, LPSTR readers, LPDWORD length);
    LONG(*connect)
    (SCARDCONTEXT context, LPCSTR reader, DWORD shareMode, DWORD protocols, LPSCARDHANDLE card, LPDWORD activeProtocol);
    LONG (*disconnect)(SCARDHANDLE card, DWORD disposition);
    LONG(*control)
    (SCARDHANDLE card, DWORD code, LPCVOID in, DWORD inLength, LPVOID out, DWORD outLength, LPDWORD returned);
    LONG (*getAttrib)(SCARDHANDLE card, DWORD attribute, LPBYTE out, LPDWORD length);
    LONG(*status)
    (SCARDHANDLE card, LPSTR readerName, LPDWORD readerLength, LPDWORD state, LPDWORD protocol, LPBYTE atr,
     LPDWORD atrLength);
    LONG (*getStatusChange)(SCARDCONTEXT context, DWORD timeout, SCARD_READERSTATE *states, DWORD count);
    // The pause between two polls of a running pairing (milliseconds).
    void (*sleepMs)(unsigned milliseconds);

    static VReaderPcscApi system();
};

class VReader {
public:
    static const char kNamePrefix[];
    static constexpr DWORD kCtlBase = 0x42000000;
    static constexpr DWORD IOCTL_SMARTCARD_EJECT = kCtlBase + 0x6;
    static constexpr DWORD IOCTL_SMARTCARD_STOP_PAIRING = kCtlBase + 0x902;
    static constexpr DWORD IOCTL_SMARTCARD_PAIRING_ENABLED = kCtlBase + 0x903;
    static constexpr DWORD IOCTL_SMARTCARD_ENABLE_DISCOVERY = kCtlBase + 0x905;
    static constexpr DWORD IOCTL_SMARTCARD_DISABLE_DISCOVERY = kCtlBase + 0x906;
    static constexpr DWORD IOCTL_SMARTCARD_DISCOVERY_ENABLED = kCtlBase + 0x907;
    static constexpr DWORD IOCTL_SMARTCARD_DHPAIRING_APPROVE = kCtlBase + 0x909;
    static constexpr DWORD IOCTL_SMARTCARD_DHPAIRING_INFO = kCtlBase + 0x910;
    static constexpr DWORD IOCTL_SMARTCARD_DHPAIRING_START = kCtlBase + 0x918;
    static constexpr size_t kFlagSize = 4;
    static constexpr DWORD kAttrDeviceFirst = 0x75B02;
    static constexpr DWORD kAttrDeviceSecond = 0x75B01;
    static constexpr size_t kAttrSize = 264;
    static constexpr size_t kPairingInfoSize = 2048;
    static constexpr unsigned char kPairingDone = 2;
    static constexpr unsigned char kPairingRunning = 1;
    static constexpr unsigned char kPairingNone = 0;
    static constexpr int kNoPairing = 255;

    explicit VReader(const char *name, const VReaderPcscApi &api = VReaderPcscApi::system());
    VReader(const VReader &other);
    VReader &operator=(const VReader &) = delete;
    ~VReader();

    static std::vector<VReader *> getReaders(const VReaderPcscApi &api = VReaderPcscApi::system());
    static void freeReaders(std::vector<VReader *> &readers);

    const char *getName() const { return readerName.c_str(); }
    int open();
    void close();
    int sendCommand(unsigned code, const std::string &in, std::string &out);
    int getAttr(unsigned attribute, std::string &out);
    int getStatus(unsigned &state, std::string &atr);
    int waitStatusChange(unsigned timeoutMs);
    int isInserted(bool &inserted);
    int enableDiscovery(unsigned value);
    int disableDiscovery();
    int isDiscoveryEnabled(bool &enabled);
    int isPairingEnabled(bool &enabled);
    int startDHPairing(unsigned value);
    int approveDHPairing(unsigned value);
    int stopPairing();
    int eject();
    int getDHPairingInfo(unsigned char &state, unsigned &value, std::string &data);
    int doDHPairing(unsigned value, unsigned &result, std::string &data);
    int getDeviceName(std::string &first, std::string &second);

    SCARDCONTEXT hContext = static_cast<SCARDCONTEXT>(-1);
    SCARDHANDLE hCard = static_cast<SCARDHANDLE>(-1);
    std::string readerName;
    unsigned readerState = 0;

private:
    bool connected() const;
    int control(DWORD code, const std::string &in, std::string &out);
    int controlValue(DWORD code, unsigned value);
    int query(DWORD code, bool &enabled);
    void release();

    VReaderPcscApi api;
};

#endif
