// Login through the real dialogs library: the simulated key in the reader
// of a private pcscd, the simulated front end that authenticates the
// service ticket, and the simulated server, all in namespaces of the test's
// own. The dialogs show off screen and are answered as a user would: the
// confirmation accepted, the access code typed in.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPointer>
#include <QWidget>

#include <halvane/key_rig.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "vxtoken_gui/DialogNames.h"
#include "keys/keys.h"
#include "keys/login.h"
#include "qt_test_app.h"
#include "protocol/session.h"
#include "vxtoken.h"
#include "xtarvo.h"
#include "xtarvod/login.h"
#include "xtarvod/server.h"

using namespace std::chrono_literals;
namespace Names = VEXLOR::DialogNames;

namespace {

constexpr char kCode[] = "Xtarvo2026";
// The service-provider name the server announces; ":p:" asks for the code.
constexpr char kSpName[] = "XtarvoShop:p:0000002b";

std::mutex seenLock;
std::vector<int> codes;
std::vector<std::string> vaultNames;
std::string failure;

void onLoginDialogsComplete(xtarvo_session *s)
{
    std::lock_guard<std::mutex> guard(seenLock);
    codes.push_back(s->code);
    if (s->code < 0 && s->result)
        failure = static_cast<const char *>(s->result);
    if (s->code == XTARVO_OK_LOGIN && s->result) {
        auto *r = static_cast<xtarvo_auth_result_t *>(s->result);
        for (size_t i = 0; i < r->vault_count; ++i) {
            vaultNames.push_back(xtarvo_path_get_name(r->vaults[i]));
            xtarvo_path_free(r->vaults[i]);
        }
    }
}

size_t completions()
{
    std::lock_guard<std::mutex> guard(seenLock);
    return codes.size();
}

xtarvod::Octets bytesOf(const OCTET_STRING_t &o) { return xtarvod::Octets(o.buf, o.buf + o.size); }

// The user as the server stores it: a key pair made on the key (the private
// half in the key's wrapped form) and one vault whose key is wrapped with
// the key's wrapping keys, made through a context of the test's own.
::testing::AssertionResult makeUser(xtarvod::User &user)
{
    TokenInfo *info = vxtoken_tokenInfoFromString((std::string("PCSC:") + pcsctest::kReader).c_str());
    _TokenHandle *handle = info ? vxtoken_openToken(info) : nullptr;
    vxtoken_freeTokenInfo(info);
    if (handle == nullptr)
        return ::testing::AssertionFailure() << "cannot open the key in the reader";
    VXTokenContext ctx = vxtoken_getContext();
    vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_HANDLE, handle);
    VXTokenContext saved = xtarvo_state().ctx;
    xtarvo_state().ctx = ctx;
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    unsigned char publicKey[600];
    unsigned short publicLength = sizeof publicKey;
    uint32_t slot =
        vxtoken_generateKeyPair(ctx, VXTOKEN_KEY_SLOT_ANY, VXTOKEN_KEY_PAIR_RSA, 1024, publicKey, &publicLength);
    unsigned char wrapped[2048];
    unsigned short wrappedLength = sizeof wrapped;
    SecretKey *vaultKey = nullptr;
    OCTET_STRING_t wrappedKey{}, name{};
    if (slot > 255 || vxtoken_downloadKey(ctx, static_cast<unsigned char>(slot), wrapped, &wrappedLength) != 0 ||
        vxtoken_deleteKey(ctx, static_cast<unsigned char>(slot)) != 0) {
        result = ::testing::AssertionFailure() << "no key pair on the key";
    } else if (SecretKey::create_key(&vaultKey) != 0 || vaultKey->encrypt_key(wrappedKey) != 0 ||
               vaultKey->encrypt_data_pc(name, reinterpret_cast<const unsigned char *>("Projects"), 8) != 0) {
        result = ::testing::AssertionFailure() << "no vault key";
    } else {
        user.puid = {0xB1, 0x02, 0x03};
        user.name = "alice";
        user.domain = "example.org";
        user.publicKey.assign(publicKey, publicKey + publicLength);
        user.privateKey.assign(wrapped, wrapped + wrappedLength);
        user.vaults.push_back({21, bytesOf(name), bytesOf(wrappedKey), 1700000000});
    }
    free(wrappedKey.buf);
    free(name.buf);
    if (vaultKey)
        vaultKey->Release();
    xtarvo_reset_token_key_material();
    xtarvo_state().ctx = saved;
    vxtoken_setParam(ctx, VXTOKEN_PARAM_TOKEN_HANDLE, nullptr);
    vxtoken_releaseContext(ctx);
    vxtoken_closeToken(handle);
    return result;
}

// Answers each dialog once, as the user would, and keeps their names.
class User {
public:
    void answerShownDialogs()
    {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (!w->isVisible() || answered_.contains(w))
                continue;
            const std::string name = w->objectName().toStdString();
            if (name == Names::kPasswordDialog) {
                auto *field = w->findChild<QLineEdit *>(QString::fromLatin1(Names::kCodeField));
                if (field == nullptr || !field->isVisible())
                    continue;
                field->setFocus(Qt::OtherFocusReason);
                for (const QChar c : QString::fromLatin1(kCode)) {
                    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
                    QCoreApplication::sendEvent(field, &press);
                    QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
                    QCoreApplication::sendEvent(field, &release);
                }
            } else if (name != Names::kConfirmationDialog) {
                continue;
            }
            auto *ok = w->findChild<QAbstractButton *>(QString::fromLatin1(Names::kOkButton));
            if (ok == nullptr || !ok->isVisible())
                continue;
            answered_.push_back(QPointer<QWidget>(w));
            shown.push_back(name);
            ok->click();
        }
    }
    std::vector<std::string> shown;

private:
    QList<QPointer<QWidget>> answered_;
};

}  // namespace

TEST(XtarvoLoginDialogs, LogsInWithTheKeyInTheReaderAndTheCodeTypedIntoTheDialog)
{
    halvane::test::runWithKeyRig([](const std::string &) {
        halvane::test::KeyRig::Options options;
        options.accessCode = kCode;
        halvane::test::KeyRig rig(options);
        ASSERT_TRUE(rig.ready()) << rig.logs();
        // Off screen whatever display the test process may have.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        guitest::ensureQtApplication();
        xtarvod::User user;
        ASSERT_TRUE(makeUser(user)) << rig.logs();

        xtarvod::Options serverOptions;
        serverOptions.pkiDir = TEST_PKI_DIR;
        xtarvod::Server server(serverOptions);
        xtarvod::LoginService service(server);
        server.setServerOptions({{"auth ttl", "600"}, {"sp name", kSpName}, {"passcode", "False"}});
        // The front end hands out a new ticket of the service for the key's user.
        service.setTicketCheck([](const std::string &ticket) {
            return ticket.rfind("XtarvoShop:", 0) == 0 && ticket != kSpName ? std::string("alice") : std::string();
        });
        service.addUser("alice", user);
        ASSERT_TRUE(server.start());
        ASSERT_EQ(xtarvo_init("localhost", std::to_string(server.port()).c_str(), onLoginDialogsComplete), 0);

        User person;
        xtarvo_session *s = nullptr;
        ASSERT_EQ(xtarvo_login(&s, nullptr), 0);
        const bool done = guitest::runEventsUntil(
            [&] {
                person.answerShownDialogs();
                return completions() >= 1;
            },
            60000ms);
        EXPECT_TRUE(done) << rig.logs();
        {
            std::lock_guard<std::mutex> guard(seenLock);
            ASSERT_EQ(codes.size(), 1u);
            EXPECT_EQ(codes[0], XTARVO_OK_LOGIN) << failure << "\n" << rig.logs();
            EXPECT_EQ(vaultNames, (std::vector<std::string>{"Projects"}));
        }
        EXPECT_EQ(person.shown, (std::vector<std::string>{Names::kConfirmationDialog, Names::kPasswordDialog}));
        auto tickets = service.tickets();
        ASSERT_EQ(tickets.size(), 1u);
        EXPECT_EQ(tickets[0].rfind("XtarvoShop:", 0), 0u);
        EXPECT_NE(tickets[0], kSpName);
        EXPECT_EQ(xtarvo_get_login_state(), 1);
        xtarvo_free(s);
        xtarvo_deinit();
        // What the library's end queued for the main loop runs before the
        // server stops.
        EXPECT_TRUE(guitest::deliverPosted());
        server.stop();
        xtarvo_clear_private_key();
    });
}
