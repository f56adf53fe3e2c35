// The main window's tabs and help menu over stand-ins, offscreen: the
// certificates table and its notices, the details, import and delete
// flows; the solutions links; the proxy fields; the update offer, the about
// box and support requests. Dialogs and boxes are answered from a script.
#include <QAction>
#include <QCheckBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <deque>
#include <mutex>
#include <thread>
#include <fstream>
#include <memory>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <halvane/log_mirror.h>
#include <halvane/temp_dir.h>

#include "web/check_updates.h"
#include "windows/dashboard_services.h"
#include "suite/chromeprefs.h"
#include "windows/dashboardwindow.h"
#include "common/service_addresses.h"
#include "dialogs/errorbox.h"
#include "key/keywatch.h"
#include "dialog_driver.h"
#include "support.h"
#include "suite/vpnconfig.h"
#include "window_fixture.h"

extern "C" {
#include "UserContainer.h"
}

namespace {

using dashboard::test::app;
using dashboard::test::keylessTokenStatus;
using dashboard::test::readerlessTokenInfo;
using dashboard::test::waitFor;
using dashboard::test::WindowFixture;

// The module behind the real store: a key without objects that takes every
// import and deletion; the calls are recorded (worker thread).
struct Module {
    // Guards the call list and the last code, because the store calls into the module from its
    // worker thread while the test reads the results from the main thread.
    std::mutex mutex;
    // One entry per import or removal, in the order they happened, as "import:<label>" or
    // "remove:<id>".
    std::vector<std::string> calls;
    // The access code from the last setTokenPassword call, copied by its pointer and length.
    std::string lastCode;
    // Value-initialised container handed out as the key's public data, so the store sees a key
    // that holds no objects.
    UserContainer_t empty{};

    // Appends under the lock, so a record never races a reader.
    void note(const std::string &call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(call);
    }
    // Exact match against every recorded call, under the lock; false until the worker has reached
    // that call.
    bool called(const std::string &call)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }
    // Returns a copy taken under the lock, so the caller never reads the string while
    // setTokenPassword writes it.
    std::string code()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lastCode;
    }
    // The lambdas capture this, so the Module must outlive the store built from these calls;
    // Script holds it for that reason.
    CryptokiCalls make()
    {
        CryptokiCalls c;
        c.initialize = [](void *) { return CK_RV(CKR_OK); };
        c.finalize = [](void *) { return CK_RV(CKR_OK); };
        // Always exactly one token, so the store always finds a key to read.
        c.availableTokens = [] { return CK_ULONG(1); };
        // Always answers with the empty container and success, whatever slot is asked for.
        c.publicTokenData = [this](CK_ULONG, UserContainer **out) {
            *out = &empty;
            return CK_RV(CKR_OK);
        };
        // Every session gets handle 5; no lambda here checks the handle it is later given.
        c.openSession = [](CK_SLOT_ID, CK_FLAGS, void *, CK_NOTIFY, CK_SESSION_HANDLE *s) {
            *s = 5;
            return CK_RV(CKR_OK);
        };
        // Takes the lock itself rather than calling note, because it writes lastCode and not the
        // call list.
        c.setTokenPassword = [this](CK_ULONG, const char *code, CK_ULONG length) {
            std::lock_guard<std::mutex> lock(mutex);
            lastCode.assign(code, length);
            return CK_RV(CKR_OK);
        };
        // Login accepts every code, so any refusal of a code seen in these tests comes from the
        // window's own checks and not from the key.
        c.login = [](CK_SESSION_HANDLE, CK_USER_TYPE, CK_UTF8CHAR_PTR, CK_ULONG) { return CK_RV(CKR_OK); };
        // The label is rebuilt from the octet string's data and length; the empty.p12 fixture
        // yields "import:Empty Password", which the import test looks for.
        c.importCertAndKey = [this](CK_ULONG, vexlor_octet_string label, vexlor_octet_string, vexlor_private_key_crt) {
            // The key takes its time, so the wait box is seen on screen.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            note("import:" + std::string(reinterpret_cast<const char *>(label.data), label.len));
            return CK_RV(CKR_OK);
        };
        // Records the container id as raw bytes of the given length, e.g. "remove:id-alice" for
        // the list's first certificate.
        c.removeContainerByID = [this](CK_ULONG, unsigned char *id, CK_ULONG length) {
            note("remove:" + std::string(reinterpret_cast<char *>(id), length));
            return CK_RV(CKR_OK);
        };
        c.logout = [](CK_SESSION_HANDLE) { return CK_RV(CKR_OK); };
        c.closeSession = [](CK_SESSION_HANDLE) { return CK_RV(CKR_OK); };
        // A fixed key status of 7, reported whenever the store asks for it.
        c.keyStatus = [] { return 7; };
        // Does nothing, so any pause the store asks for returns at once.
        c.sleep = [](int) {};
        return c;
    }
};

// What the window asked of the outside world, and the script of answers.
struct Script {
    // The services of the window made last, as the window got them.
    DashboardTokenInfo *presence = nullptr;
    // Tests emit its certificates and cannotGetCertificates signals themselves to hand the window
    // a list or a failure.
    CryptokiStorage *storage = nullptr;
    // Its fields are set and its signal emitted by the checked helper; settle waits on it.
    Check_Updates *updates = nullptr;
    // Tests emit its ComponentError signal directly.
    VpnConfigurator *vpn = nullptr;
    // Every URL the window asked to open; the scripted openUrl always reports success.
    std::vector<QUrl> urls;
    // Program and arguments of every detached start; the start counts as successful only when the
    // program is not empty.
    std::vector<std::pair<QString, QStringList>> launches;
    // Every message box the window asked for, in order, with all its settings.
    std::vector<DashboardMessage> messages;
    // Each queued answer is used once, front first.
    std::deque<int> messageAnswers;  // Ok when empty
    // Texts passed to the error box, in order.
    std::vector<QString> errors;
    // Returned to every file question; the default empty string is what a cancelled question looks
    // like to the window.
    QString fileAnswer;
    int fileQuestions = 0;
    // Each entry is the accepted flag and the code typed; once the queue is empty every further
    // question counts as cancelled.
    std::deque<std::pair<bool, QString>> codeAnswers;
    int codeQuestions = 0;
    // The pkcs11Id of each item whose details dialog was opened.
    std::vector<QByteArray> detailsShown;
    // Every icon dialog is answered with 1.
    std::vector<QStringList> iconDialogs;  // title, icon, text
    int offers = 0;
    // Stays 0 unless a test sets it; tests set QDialog::Accepted to take the offer.
    int offerAnswer = 0;
    // Runs inside the offer before it returns, so a test can act while the offer is still open.
    std::function<void()> duringOffer;
    // Tests set 3 to follow the about box's new-version link and 1 to leave it.
    int aboutAnswer = 1;
    std::vector<bool> aboutNewVersion;
    // The return value of the support form: false means the form was cancelled.
    bool sendSupport = false;
    // Copied into the window's request whenever the form is shown.
    SupportRequest support;
    std::vector<QString> downloads;
    std::vector<QString> downloadVersions;
    // Outcome of every download; the package path is written even when it fails.
    bool downloadOk = false;
    std::vector<QString> installs;
    bool installOk = false;
    // Owned here so that the store's calls, which point back into it, stay valid for as long as
    // the Script lives.
    Module module;
    // Counts calls to the VPN configurator's client lookup.
    int vpnRuns = 0;
};

// Every lambda captures s by reference, so s must outlive the window and every service it built;
// the optional paths pointer must likewise stay valid while the window builds its components.
DashboardServices scripted(Script &s, const ComponentPaths *paths = nullptr)
{
    DashboardServices d;
    // The poll thread stays off, and the pointer is kept so tests can emit tokenFound and
    // readersFound as if a key came or went.
    d.tokenInfo = [&s](QObject *parent) { return s.presence = readerlessTokenInfo(parent, false); };
    // Uses the default search, so the key-status thread never finds a key.
    d.tokenStatus = [] { return keylessTokenStatus(); };
    // The store runs over the recording Module of this same Script.
    d.storage = [&s](QObject *parent) { return s.storage = new CryptokiStorage(parent, s.module.make()); };
    // Without paths, components stays as DashboardServices leaves it by default.
    if (paths)
        d.components = [paths](DashboardWindow *window) {
            // The window is passed as both arguments; the paths are copied in from the caller's
            // object.
            auto *c = new HV_Components(window, window);
            c->setPaths(*paths);
            return c;
        };
    d.updates = [&s] {
        // Nothing listens there: the window's own checks fail at once and
        // reach no outside host.
        s.updates = new Check_Updates(nullptr);
        // Port 1 on the loopback address is used for both the API and the site.
        s.updates->setServices("https://127.0.0.1:1/api/", "https://127.0.0.1:1/");
        return s.updates;
    };
    // The client lookup returns an empty string, which the window takes as no VPN client installed
    // (the solutions tab then offers Setup).
    d.vpn = [&s](DashboardWindow *window) {
        auto *vpn = new VpnConfigurator(window);
        vpn->openVpnExe = [&s] {
            ++s.vpnRuns;
            return QString();
        };
        return s.vpn = vpn;
    };
    // Reports SSL as on, so the SSL box starts ticked; every setSsl choice is dropped unless a
    // test replaces it.
    d.getSsl = [] { return 1; };
    d.setSsl = [](int) {};
    // Every restart question is answered no.
    d.askRestart = [](QWidget *, const QString &, const QString &) { return false; };
    d.openUrl = [&s](const QUrl &url) {
        s.urls.push_back(url);
        return true;
    };
    d.startDetached = [&s](const QString &program, const QStringList &arguments) {
        s.launches.emplace_back(program, arguments);
        return !program.isEmpty();
    };
    // Every message is recorded first, then answered from the queue, falling back to Ok.
    d.message = [&s](QWidget *, const DashboardMessage &m) {
        s.messages.push_back(m);
        if (s.messageAnswers.empty())
            return int(QMessageBox::Ok);
        const int answer = s.messageAnswers.front();
        s.messageAnswers.pop_front();
        return answer;
    };
    d.errorBox = [&s](QWidget *, const QString &text) { s.errors.push_back(text); };
    // Counts the question and returns the scripted file, empty meaning cancelled.
    d.openFileName = [&s](QWidget *, const QString &, const QString &, const QString &) {
        ++s.fileQuestions;
        return s.fileAnswer;
    };
    // The scripted code is written out even when the answer is a refusal; the returned flag alone
    // says whether the question was accepted.
    d.askAccessCode = [&s](QWidget *, QString *code) {
        ++s.codeQuestions;
        if (s.codeAnswers.empty())
            return false;
        const auto answer = s.codeAnswers.front();
        s.codeAnswers.pop_front();
        *code = answer.second;
        return answer.first;
    };
    // The URL and version are recorded for every download, and a fixed package path is reported
    // whether or not it succeeds.
    d.download = [&s](QWidget *, const QString &url, const QString &version, const QString &, const QString &,
                      QString *package) {
        s.downloads.push_back(url);
        s.downloadVersions.push_back(version);
        *package = "/tmp/package.deb";
        return s.downloadOk;
    };
    // Records the package to install and answers with installOk.
    d.install = [&s](QWidget *, const QString &package) {
        s.installs.push_back(package);
        return s.installOk;
    };
    // Only the item's id is kept, enough to tell which row was opened.
    d.dialogs.certificateDetails = [&s](QWidget *, const CryptokiStorageItem &item) {
        s.detailsShown.push_back(item.pkcs11Id);
    };
    d.dialogs.iconDialog = [&s](QWidget *, const QString &title, const QString &icon, const QString &text) {
        s.iconDialogs.push_back({title, icon, text});
        return 1;
    };
    // The count goes up before duringOffer runs, so a nested request made from inside can be told
    // apart by the count.
    d.dialogs.updateOffer = [&s](QWidget *, const QString &, const QString &) {
        ++s.offers;
        if (s.duringOffer)
            s.duringOffer();
        return s.offerAnswer;
    };
    // Records whether the about box was told of a new version.
    d.dialogs.about = [&s](QWidget *, bool newVersion) {
        s.aboutNewVersion.push_back(newVersion);
        return s.aboutAnswer;
    };
    // Copies the scripted form contents into the window's request; sendSupport decides whether it
    // is sent.
    d.dialogs.supportRequest = [&s](DashboardWindow *, SupportRequest *request) {
        *request = s.support;
        return s.sendSupport;
    };
    return d;
}

// Deleter that lets unique_ptr free an OpenSSL key.
struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};

// Generated once per process and reused by every certificate, both as its public key and as its
// signing key.
EVP_PKEY *testKey()
{
    // Function-local static: built on the first call and freed at process exit.
    static std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_RSA_gen(1024));
    return key.get();
}

// A certificate valid from now+from to now+to seconds; no CN when cn is
// null.
QSslCertificate certificate(const char *cn, const char *issuer, long from, long to)
{
    X509 *cert = X509_new();
    // Version value 2 is X.509 v3, since the field counts from zero.
    X509_set_version(cert, 2);
    // Every test certificate shares serial number 3.
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 3);
    // The bounds are offsets from now in seconds: from -kDay and to 400*kDay give a certificate
    // valid since yesterday for about 400 days.
    X509_gmtime_adj(X509_getm_notBefore(cert), from);
    X509_gmtime_adj(X509_getm_notAfter(cert), to);
    X509_NAME *subject = X509_get_subject_name(cert);
    // Every subject carries the same O entry; only the CN differs.
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>("Halvane"), -1, -1,
                               0);
    // Without a CN the subject has only its O entry, and the table falls back to the item's label
    // ("Label Only").
    if (cn)
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(cn), -1, -1,
                                   0);
    // The issuer name is separate from the subject and holds only a CN, which the table shows in
    // its issued-by column.
    X509_NAME *issuerName = X509_NAME_new();
    X509_NAME_add_entry_by_txt(issuerName, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(issuer), -1, -1,
                               0);
    X509_set_issuer_name(cert, issuerName);
    // Freed here because X509_set_issuer_name keeps its own copy.
    X509_NAME_free(issuerName);
    X509_set_pubkey(cert, testKey());
    X509_sign(cert, testKey(), EVP_sha256());
    unsigned char *der = nullptr;
    // With der null, i2d_X509 allocates the buffer and returns its length.
    const int length = i2d_X509(cert, &der);
    // QByteArray copies the bytes, so the DER buffer can be freed right after.
    QSslCertificate result(QByteArray(reinterpret_cast<char *>(der), length), QSsl::Der);
    OPENSSL_free(der);
    X509_free(cert);
    return result;
}

// Builds one store entry; the tests use type 1 for a certificate, 2 for a key pair and -1 for an
// unusable container.
CryptokiStorageItem item(int type, const char *id, const char *label, const QSslCertificate &cert = QSslCertificate(),
                         const QByteArray &modulus = {})
{
    CryptokiStorageItem i;
    i.type = type;
    i.pkcs11Id = id;
    i.label = label;
    i.certificate = cert;
    i.modulus = modulus;
    // Every item gets the public exponent 65537.
    i.exponent = QByteArray::fromHex("010001");
    return i;
}

// Seconds in a day, for certificate validity offsets.
constexpr long kDay = 86400;

// A key pair stored before the certificates, then certificates of every
// kind, then an unusable container.
QList<CryptokiStorageItem> keyObjects()
{
    // List places 0 to 6: the pair, the four certificates, the zero pair and the empty container.
    // The pair's modulus is a zero byte then 256 bytes of 0xff and shows as 2048 bit, since 256 ×
    // 8 = 2048; the zero pair's four zero bytes show as 0 bit.
    return {item(2, "id-pair", "My Pair", QSslCertificate(), QByteArray(1, '\0') + QByteArray(256, '\xff')),
            item(1, "id-alice", "alice-label", certificate("Alice", "Issuer CA", -kDay, 400 * kDay)),
            item(1, "id-soon", "soon-label", certificate("Soon", "Issuer CA", -kDay, 10 * kDay)),
            item(1, "id-old", "old-label", certificate("Old", "Old CA", -400 * kDay, -kDay)),
            item(1, "id-nocn", "Label Only", certificate(nullptr, "Issuer CA", -kDay, 400 * kDay)),
            item(2, "id-zero", "Zero Pair", QSslCertificate(), QByteArray(4, '\0')),
            item(-1, "id-empty", "")};
}

using dashboard::test::certificateTableRows;
using dashboard::test::named;

// The window's own check at construction has ended and its report has
// arrived, so it cannot overwrite what a test reports next.
void settle(Script &s)
{
    // Waits up to 20 seconds for the update check's thread, then delivers its posted report so the
    // window handles it now rather than during a later step.
    s.updates->wait(20000);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
}

// Each case gets the scratch configuration under this prefix, so stored settings start out empty.
class TabsTest : public WindowFixture {
protected:
    TabsTest() : WindowFixture("dashboard-tabs-config") {}
    // Acts as if a key were inserted; the window must exist first, since only building it sets
    // presence.
    void keyIn(Script &s) { emit s.presence->tokenFound(); }

    // Built before any window in the test body and destroyed after it, as scripted requires.
    Script script;
};

TEST_F(TabsTest, TableShowsCertificatesByDefaultAndEveryObjectOnRequest)
{
    DashboardWindow w(nullptr, scripted(script));
    // Unticked because the scratch configuration holds no stored choice.
    ASSERT_FALSE(named<QCheckBox>(w, "showAllPKCSCheckBox")->isChecked());
    emit script.storage->certificates(keyObjects());
    // Index 2 is the table page.
    EXPECT_EQ(named<QStackedWidget>(w, "stackedWidget")->currentIndex(), 2);
    EXPECT_TRUE(w.certIsAvailable());
    EXPECT_EQ(certificateTableRows(w), 4) << "only the four certificates";

    // Dates are formatted in the system locale as dd-MMM-yyyy, matching the 10-day and 400-day
    // certificates.
    const QString soonDate = QLocale::system().toString(QDate::currentDate().addDays(10), "dd-MMM-yyyy");
    const QString farDate = QLocale::system().toString(QDate::currentDate().addDays(400), "dd-MMM-yyyy");
    // Row k is its shown place and n its list place; n = k + 1 here because the key pair at list
    // place 0 is hidden.
    const struct {
        int k, n;
        QString name, issuer, expiry;
    } rows[] = {
        // The label names its shown place k; the links carry the list place N.
        {0, 1, ">Alice</a>", ">Issuer CA</a>", "<span style=\"font-size: 10pt\">" + farDate + "</span>"},
        {1, 2, ">Soon</a>", ">Issuer CA</a>",
         "<span style=\"color: #bb0000; font-size: 10pt\">" + soonDate + "</span>"},
        {2, 3, ">Invalid Certificate</a>", ">Old CA</a>",
         "<span style=\"color: #bb0000; font-size: 10pt\">EXPIRED</span>"},
        {3, 4, ">Label Only</a>", ">Issuer CA</a>", "<span style=\"font-size: 10pt\">" + farDate + "</span>"},
    };
    // Every label is found by its object name with the shown place as suffix.
    for (const auto &r : rows) {
        QLabel *name = named<QLabel>(w, QString("certNameLabel%1").arg(r.k));
        QLabel *issuer = named<QLabel>(w, QString("issuedByLabel%1").arg(r.k));
        QLabel *expiry = named<QLabel>(w, QString("expireDateLabel%1").arg(r.k));
        QLabel *remove = named<QLabel>(w, QString("certRemoveLabel%1").arg(r.k));
        EXPECT_TRUE(name->text().startsWith("<a style=\"color: #1d86c7; text-decoration: none; font-size: 11pt\"href="))
            << name->text().toStdString();
        // Links carry the list place, so a hidden row in front shifts them by one from the shown
        // place.
        EXPECT_TRUE(name->text().contains(QString("href=\"cert-details-%1\"").arg(r.n))) << r.k;
        EXPECT_TRUE(name->text().endsWith(r.name)) << name->text().toStdString();
        EXPECT_TRUE(issuer->text().contains("font-size: 10pt\"href=\"cert-details-" + QString::number(r.n)));
        EXPECT_TRUE(issuer->text().endsWith(r.issuer)) << issuer->text().toStdString();
        EXPECT_EQ(expiry->text(), r.expiry);
        // The trash link carries only the list place, with no prefix.
        EXPECT_EQ(remove->text(), QString("<a href='%1'><img src=':/Icons/images/small-trash.png'/></a>").arg(r.n));
        EXPECT_EQ(remove->parentWidget(), named<QWidget>(w, "certRemoveWidget"));
        EXPECT_EQ(name->parentWidget(), named<QWidget>(w, "certNameWidget"));
    }
    // No label beyond the fourth row exists at all.
    EXPECT_EQ(w.findChild<QLabel *>("certNameLabel4"), nullptr) << "a fifth row";

    // The box only changes the setting; the next list follows it.
    named<QCheckBox>(w, "showAllPKCSCheckBox")->setChecked(true);
    // The box's state is written to the settings store at once.
    EXPECT_TRUE(QSettings("Vexlor", "Dashboard").value("showAllPKCS").toBool());
    // The rows shown stay as they were until the store sends its next list.
    EXPECT_EQ(certificateTableRows(w), 4);
    emit script.storage->certificates(keyObjects());
    // With every object shown, the seven list places become the seven rows, so shown place and
    // list place agree.
    ASSERT_EQ(certificateTableRows(w), 7);
    EXPECT_TRUE(named<QLabel>(w, "certNameLabel0")->text().endsWith("href=\"cert-details-0\">My Pair</a>"));
    // 256 bytes of 0xff after the leading zero give 2048 bits; the zero byte is not counted.
    EXPECT_TRUE(named<QLabel>(w, "issuedByLabel0")->text().endsWith(">RSA Keypair (2048 bit)</a>"));
    EXPECT_EQ(named<QLabel>(w, "expireDateLabel0")->text(), "<span style=\"font-size: 10pt\">N/A</span>");
    // A modulus of four zero bytes counts as 0 bit.
    EXPECT_TRUE(named<QLabel>(w, "issuedByLabel5")->text().endsWith(">RSA Keypair (0 bit)</a>"));
    // The empty container has no link, only plain text, and no issuer.
    EXPECT_EQ(named<QLabel>(w, "certNameLabel6")->text(), "<span style=\"font-size: 10pt\">Empty container</span>");
    EXPECT_EQ(named<QLabel>(w, "issuedByLabel6")->text(), "");
    EXPECT_EQ(named<QLabel>(w, "certRemoveLabel6")->text(),
              "<a href='6'><img src=':/Icons/images/small-trash.png'/></a>");

    // An empty list leaves the headings alone on the table page.
    emit script.storage->certificates({});
    EXPECT_EQ(named<QStackedWidget>(w, "stackedWidget")->currentIndex(), 2);
    EXPECT_EQ(certificateTableRows(w), 0);
    // The row labels are removed, not merely hidden.
    EXPECT_EQ(w.findChildren<QLabel *>(QRegularExpression("^certNameLabel\\d")).size(), 0);
    EXPECT_FALSE(w.certIsAvailable());
}

// The pairs below map each store failure code and status to the notice text.
TEST_F(TabsTest, NoticeTextForEachReasonTheStoreCannotList)
{
    DashboardWindow w(nullptr, scripted(script));
    const struct {
        int code, status;
        const char *text;
    } rows[] = {
        {1, 0, "No key present, Connect your Tessivo"},
        {1, 1, "No key present, Connect your Tessivo"},
        {1, 2, "Key is not initialized. Connect your Tessivo"},
        {1, 3, "Blank Vexlor key. Connect your Tessivo"},
        {1, 4, "Blank Vexlor Tessivo. Connect your Tessivo"},
        {1, 5, "Blank Vexlor Service Key. Connect your Tessivo"},
        {1, 6, "Key is not properly initialized. Connect your Tessivo"},
        {1, 7, "Unknown cryptoki error 1"},
        {1, 8, "Key has an internal error. Connect your Tessivo"},
        {2, 7, "Vexlor Cryptoki Error, Tessivo not found. Connect your Tessivo"},
        {3, 0xA1, "Incorrect access code."},
        {3, 0xA4, "Key blocked."},
        {3, 0xE1, "Wrong key type. Your Tessivo is needed to display your certificates. Insert your Tessivo."},
        {3, static_cast<int>(0x80000000u), "The authentication server is not responding."},
        {3, static_cast<int>(0x80000001u), "Key was disabled by user."},
        {3, 5, "Please present Tessivo to access the available security certificates."},
        {4, 0,
         "<b>No certificates on your keyset.</b><br/><br/><br/><a href='import'>Click here to import a "
         "certificate.</a>"},
        {9, 0, "Unknown cryptoki error 9"},
    };
    // Before each failure the table page and a wait cursor are set, so the check shows the failure
    // both switches to the notice page and unsets the cursor.
    for (const auto &r : rows) {
        named<QStackedWidget>(w, "stackedWidget")->setCurrentIndex(1);
        named<QStackedWidget>(w, "stackedWidget")->setCursor(Qt::WaitCursor);
        emit script.storage->cannotGetCertificates(r.code, r.status);
        EXPECT_EQ(named<QLabel>(w, "labelCryptokiStatus")->text(), r.text) << r.code << " " << r.status;
        EXPECT_EQ(named<QStackedWidget>(w, "stackedWidget")->currentIndex(), 0);
        // WA_SetCursor is cleared only when the widget's cursor was unset.
        EXPECT_FALSE(named<QStackedWidget>(w, "stackedWidget")->testAttribute(Qt::WA_SetCursor));
    }
}

// Links from either column of a row open the same item.
TEST_F(TabsTest, DetailsLinksOpenTheItemTheyNameAndNothingElse)
{
    DashboardWindow w(nullptr, scripted(script));
    emit script.storage->certificates(keyObjects());
    emit named<QLabel>(w, "certNameLabel0")->linkActivated("cert-details-1");
    emit named<QLabel>(w, "issuedByLabel1")->linkActivated("cert-details-2");
    // Place 0 is the hidden key pair; a direct call with its list place still opens it.
    w.slotCertificateActivated("cert-details-0");
    // Links that no table row carries open nothing and end nothing.
    for (const char *stray : {"cert-details-99", "cert-details--1", "cert-details-x", "import", ""})
        w.slotCertificateActivated(stray);
    EXPECT_EQ(script.detailsShown, (std::vector<QByteArray>{"id-alice", "id-soon", "id-pair"}));
}

TEST_F(TabsTest, DeleteAsksThenRemovesWithTheAccessCodeAndReadsTheListAgain)
{
    const struct {
        const char *name;
        int confirm;
        bool codeGiven;
        const char *code;
        bool removed, error, reread;
    } cases[] = {
        {"declined", QMessageBox::Cancel, false, "", false, false, false},
        {"code question cancelled", QMessageBox::Ok, false, "1234", false, false, true},
        {"empty code", QMessageBox::Ok, true, "", false, true, true},
        {"code given", QMessageBox::Ok, true, "1234", true, false, true},
    };
    // Each case has its own Script and window, so every counter starts at zero.
    for (const auto &c : cases) {
        Script s;
        DashboardWindow w(nullptr, scripted(s));
        // The key must be present before deleting, or the window would not go on to ask.
        keyIn(s);
        w.show();
        emit s.storage->certificates(keyObjects());
        // Counts only the list requests made after this point.
        QSignalSpy asked(s.storage, &CryptokiStorage::getCertificates);
        s.messageAnswers = {c.confirm};
        s.codeAnswers = {{c.codeGiven, c.code}};
        // List place 1 is Alice.
        emit named<QLabel>(w, "certRemoveLabel0")->linkActivated("1");

        // Exactly one message: the confirmation; no other message appears on any path here.
        ASSERT_EQ(s.messages.size(), 1u) << c.name;
        const DashboardMessage &q = s.messages[0];
        EXPECT_EQ(q.title, "Confirm certificate deletion");
        EXPECT_EQ(q.icon, QMessageBox::Question) << "a question, with its picture";
        EXPECT_EQ(q.text, "Are you sure you want to delete:");
        EXPECT_EQ(q.informativeText,
                  "Alice\n\nYou will not be able to identify yourself with this certificate once it has been deleted.");
        EXPECT_EQ(q.buttons, QMessageBox::Ok | QMessageBox::Cancel);
        EXPECT_EQ(q.defaultButton, QMessageBox::Cancel);
        ASSERT_NE(q.keyWatcher, nullptr) << "taking the key out closes the question";
        EXPECT_EQ(q.keyWatcher, KeyWatch::of(&w)) << "the window's own watch";
        // Without a parent window, the question carries the window's icon itself.
        EXPECT_FALSE(q.windowIcon.isNull());
        EXPECT_EQ(q.windowIcon.cacheKey(), w.windowIcon().cacheKey());
        // The code is asked for only after the deletion has been confirmed.
        EXPECT_EQ(s.codeQuestions, c.confirm == QMessageBox::Ok ? 1 : 0) << c.name;
        // Once confirmed, the list is read again even when the code was cancelled or empty.
        EXPECT_EQ(asked.size(), c.reread ? 1 : 0) << c.name;
        if (c.reread) {
            // After the new request the window shows the page at index 1.
            EXPECT_EQ(named<QStackedWidget>(w, "stackedWidget")->currentIndex(), 1) << c.name;
        }
        // An empty code is refused by the window itself and never reaches the key.
        EXPECT_EQ(s.errors, c.error ? std::vector<QString>{"Incorrect password"} : std::vector<QString>{}) << c.name;
        if (c.removed) {
            // The removal runs on the store's worker thread, so the test waits for it.
            EXPECT_TRUE(waitFor([&] { return s.module.called("remove:id-alice"); })) << c.name;
            // The module saw exactly the code typed.
            EXPECT_EQ(s.module.code(), "1234");
        } else {
            // Lets any queued work run before checking that nothing was removed.
            QCoreApplication::processEvents();
            EXPECT_FALSE(s.module.called("remove:id-alice")) << c.name;
        }
    }

    // A key pair is named by its label and its kind.
    Script s;
    DashboardWindow w(nullptr, scripted(s));
    // Showing every object puts the key pair at list place 0 in the table.
    named<QCheckBox>(w, "showAllPKCSCheckBox")->setChecked(true);
    emit s.storage->certificates(keyObjects());
    s.messageAnswers = {QMessageBox::Cancel};
    w.slotCertificateDelete("0");
    ASSERT_EQ(s.messages.size(), 1u);
    EXPECT_EQ(s.messages[0].title, "Confirm RSA keypair deletion");
    EXPECT_TRUE(s.messages[0].informativeText.startsWith("My Pair\n\n"));
    // List place 42 lies past the seven items.
    w.slotCertificateDelete("42");
    EXPECT_EQ(s.messages.size(), 1u) << "a link past the list asks nothing";
}

// Path of a PKCS#12 file in the fixtures folder set at build time.
std::string fixture(const char *name) { return std::string(P12_FIXTURES) + "/" + name; }

TEST_F(TabsTest, ImportReadsTheFileAsksForTheCodeAndWaitsForTheStore)
{
    DashboardWindow w(nullptr, scripted(script));
    w.show();

    // Without a key nothing is asked.
    w.slotAddCertificate();
    EXPECT_EQ(script.fileQuestions, 0);

    keyIn(script);
    QSignalSpy asked(script.storage, &CryptokiStorage::getCertificates);
    // The file question cancelled.
    w.slotAddCertificate();
    EXPECT_EQ(script.fileQuestions, 1);
    EXPECT_EQ(script.codeQuestions, 0);

    // A file that is no PKCS#12 file, over the table: the table stays.
    emit script.storage->certificates(keyObjects());
    script.fileAnswer = QString::fromStdString(fixture("garbage.p12"));
    w.slotAddCertificate();
    ASSERT_EQ(script.errors.size(), 1u);
    EXPECT_TRUE(script.errors[0].startsWith("Error reading PKCS#12 file")) << script.errors[0].toStdString();
    EXPECT_EQ(named<QStackedWidget>(w, "stackedWidget")->currentIndex(), 2);
    EXPECT_EQ(certificateTableRows(w), 4);

    // The access code question cancelled: no import, no new list.
    script.fileAnswer = QString::fromStdString(fixture("empty.p12"));
    script.codeAnswers = {{false, ""}};
    w.slotAddCertificate();
    EXPECT_EQ(asked.size(), 0);

    // An empty code: refused on the current page.
    named<QStackedWidget>(w, "stackedWidget")->setCurrentIndex(0);
    script.codeAnswers = {{true, ""}};
    w.slotAddCertificate();
    ASSERT_EQ(script.errors.size(), 2u);
    EXPECT_EQ(script.errors[1], "Incorrect password");
    EXPECT_EQ(named<QStackedWidget>(w, "stackedWidget")->currentIndex(), 0);
    EXPECT_EQ(asked.size(), 0);

    // With a code: the wait box stays until the store reports the end,
    // then the list is read again.
    script.codeAnswers = {{true, "4321"}};
    bool boxSeen = false;
    QString boxText;
    int boxButtons = -1;
    // A zero timer fires inside the wait box's own event loop, because slotAddCertificate blocks
    // while the box is open; there it reads the box's state.
    QTimer::singleShot(0, [&] {
        if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            boxSeen = box->isVisible();
            boxText = box->text();
            boxButtons = box->buttons().size();
        }
    });
    w.slotAddCertificate();
    EXPECT_TRUE(boxSeen);
    EXPECT_EQ(boxText, "Installing certificate. Please wait");
    EXPECT_EQ(boxButtons, 0) << "only the end of the import closes the box";
    // By the time the call returns, the box has closed.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "the box has gone";
    EXPECT_TRUE(script.module.called("import:Empty Password"));
    EXPECT_EQ(script.module.code(), "4321");
    // One new list request once the store reports the import finished.
    EXPECT_EQ(asked.size(), 1);
    EXPECT_EQ(named<QStackedWidget>(w, "stackedWidget")->currentIndex(), 1);
    EXPECT_EQ(script.errors.size(), 2u);
}

// A file whose password is mistyped, while the tab tells that the key
// holds no certificates (its last one was deleted): the error, and then the
// notice again with its link to import, which starts a new try; not the
// table of the list before, which no longer is the key's.
TEST_F(TabsTest, AMistypedFilePasswordLeavesTheNoticeWithItsImportLink)
{
    DashboardWindow w(nullptr, scripted(script));
    w.show();
    keyIn(script);
    emit script.storage->certificates(keyObjects());
    ASSERT_EQ(certificateTableRows(w), 4);
    // Code 4 is the no-certificates notice with its import link, as in the notice table.
    emit script.storage->cannotGetCertificates(4, 0);
    auto *pages = named<QStackedWidget>(w, "stackedWidget");
    auto *notice = named<QLabel>(w, "labelCryptokiStatus");
    ASSERT_EQ(pages->currentIndex(), 0);
    const QString noCertificates = notice->text();
    ASSERT_TRUE(noCertificates.contains("href='import'"));

    script.fileAnswer = QString::fromStdString(fixture("password.p12"));
    bool asked = false;
    // Answers the window's real password dialog for the file, which is not the scripted
    // access-code question; codeQuestions stays 0.
    dashboard::test::whenShown<QInputDialog>([&](QInputDialog *question) {
        asked = true;
        question->setTextValue("not the password");
        question->accept();
    });
    w.slotAddCertificate();
    EXPECT_TRUE(asked);
    ASSERT_EQ(script.errors.size(), 1u);
    EXPECT_EQ(script.errors[0], QString("Error reading file %1\nWrong password").arg(script.fileAnswer));
    EXPECT_EQ(script.codeQuestions, 0);
    // The notice page stays current, not the table of the list before.
    EXPECT_EQ(pages->currentIndex(), 0) << "the table of an older list came up";
    EXPECT_EQ(notice->text(), noCertificates);

    // The notice's link tries again: the file is asked for anew.
    const int files = script.fileQuestions;
    // An empty answer ends the retry at the file question.
    script.fileAnswer.clear();
    emit notice->linkActivated("import");
    EXPECT_EQ(script.fileQuestions, files + 1);
}

// A program the launcher tests start: it notes that it ran.
QString markerProgram(const QString &folder, const QString &marker)
{
    const QString path = folder + "/program";
    std::ofstream(path.toStdString()) << "#!/bin/sh\ntouch '" << marker.toStdString() << "'\n";
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

TEST_F(TabsTest, DispatcherTurnsEachLinkIntoItsAction)
{
    QTemporaryDir scratch;
    const QString marker = scratch.path() + "/ran";
    ComponentPaths paths;
    // Both the storage program and the browser point at the marker program, but browser launches
    // go through the recording startDetached, which never runs it.
    paths.tarvo = markerProgram(scratch.path(), marker);
    paths.firefox = QStringList() << scratch.path() + "/program";
    paths.home = scratch.path();
    // paths is a local that outlives the window, as scripted requires.
    DashboardWindow w(nullptr, scripted(script, &paths));
    w.show();

    struct Launch {
        QString program;
        QStringList arguments;
    };
    const struct {
        const char *link;
        std::vector<QUrl> urls;
        std::vector<Launch> launches;
        std::vector<QString> iconTitles;
    } rows[] = {
        {"https://www.vexlor.com/anything?x=1", {QUrl("https://www.vexlor.com/anything?x=1")}, {}, {}},
        {"http://example.invalid/page", {QUrl("http://example.invalid/page")}, {}, {}},
        {"run-tarvo", {}, {}, {}},
        {"run-Other", {}, {}, {}},
        {"configure-unknown", {}, {}, {}},
        {"setup-unknown", {}, {}, {}},
        {"setup-mozilla-firefox", {}, {}, {"Vexlor security certificates support for Mozilla Firefox"}},
        {"setup-mozilla-thunderbird", {}, {}, {"Secure email support for Mozilla Thunderbird"}},
        {"setup-openvpn", {}, {}, {"Vexlor support for OpenVPN"}},
        {"InkfoldLink", {}, {{paths.firefox[0], {"https://www.vexlor.com/products/inkfold"}}}, {}},
        {"nothing-known", {}, {}, {}},
    };
    // The recordings are cleared before each link, so every row is checked alone.
    for (const auto &r : rows) {
        script.urls.clear();
        script.launches.clear();
        script.iconDialogs.clear();
        w.slotApplicationActivated(r.link);
        EXPECT_EQ(script.urls, r.urls) << r.link;
        ASSERT_EQ(script.launches.size(), r.launches.size()) << r.link;
        for (size_t i = 0; i < r.launches.size(); ++i) {
            EXPECT_EQ(script.launches[i].first, r.launches[i].program) << r.link;
            EXPECT_EQ(script.launches[i].second, r.launches[i].arguments) << r.link;
        }
        ASSERT_EQ(script.iconDialogs.size(), r.iconTitles.size()) << r.link;
        for (size_t i = 0; i < r.iconTitles.size(); ++i)
            EXPECT_EQ(script.iconDialogs[i][0], r.iconTitles[i]) << r.link;
        // No link in the table brings up a message, and none hides the window.
        EXPECT_TRUE(script.messages.empty()) << r.link;
        EXPECT_TRUE(w.isVisible()) << r.link;
    }
    // The marker is still absent: no row, including the lower-case one, ran the program.
    EXPECT_FALSE(QFile::exists(marker)) << "\"run-tarvo\" in lower case starts nothing";

    // The setup texts: their picture and the download page.
    w.slotApplicationActivated("setup-openvpn");
    ASSERT_EQ(script.iconDialogs.size(), 1u);
    EXPECT_EQ(script.iconDialogs[0][1], ":/Icons/icons/openvpn.png");
    EXPECT_TRUE(
        script.iconDialogs[0][2].startsWith("<p>You should have OpenVPN installed to enable secure VPN."
                                            "<p>Please download and install the program here: <a href=\"https://"));
    EXPECT_TRUE(script.iconDialogs[0][2].endsWith(">openvpn.net</a>"));

    // The storage application really starts.
    w.slotApplicationActivated("run-Tarvo");
    EXPECT_TRUE(waitFor([&] { return QFile::exists(marker); }));
}

TEST_F(TabsTest, ChromeLinksStartChromeAndOnlyTheStoreLinkHidesTheWindow)
{
    DashboardServices services = scripted(script);
    // Chrome is reported at a fixed path, so both links can launch it.
    services.chromePath = [] { return QString("/opt/google/chrome/chrome"); };
    DashboardWindow w(nullptr, services);
    w.show();
    w.slotApplicationActivated("enable-chrome-extension");
    EXPECT_TRUE(w.isVisible());
    w.slotApplicationActivated("install-chrome-extension");
    // Only the store link hides the window.
    EXPECT_FALSE(w.isVisible());
    ASSERT_EQ(script.launches.size(), 2u);
    EXPECT_EQ(script.launches[0].first, "/opt/google/chrome/chrome");
    EXPECT_EQ(script.launches[0].second, QStringList{"https://www.vexlor.com/604.html#chrome"});
    // The store link ends with the extension id from the shared header.
    EXPECT_EQ(script.launches[1].second,
              QStringList{"https://chrome.google.com/webstore/detail/comvexlorvxauthnm/" + kChromeExtensionId});
}

TEST_F(TabsTest, VpnLinkNeedsTheKeyAndReadsTheCertificatesFirst)
{
    DashboardWindow w(nullptr, scripted(script));
    w.show();
    // Refreshes the solutions tab's labels.
    w.updateSolutions();
    // No VPN client, since the scripted lookup returns an empty path.
    EXPECT_TRUE(named<QLabel>(w, "openvpn_status")->text().contains("href=\"setup-openvpn\"")) << "no VPN client";
    EXPECT_TRUE(named<QLabel>(w, "openvpn_status")->text().endsWith(">Setup</a>"));

    // With no key present, only the warning appears and the client is not configured.
    w.slotApplicationActivated("configure-openvpn-cryptoki");
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_EQ(script.messages[0].icon, QMessageBox::Warning);
    EXPECT_EQ(script.messages[0].title, "Configuring OpenVPN");
    EXPECT_EQ(script.messages[0].text, "Please present your Tessivo to configure OpenVPN.");
    EXPECT_EQ(script.vpnRuns, 0);

    keyIn(script);
    named<QTabWidget>(w, "tabs")->setCurrentIndex(0);
    QSignalSpy asked(script.storage, &CryptokiStorage::getCertificates);
    w.slotApplicationActivated("configure-openvpn-cryptoki");
    // The list request and the configuration both happen within this one call.
    EXPECT_EQ(asked.size(), 1) << "an empty list is asked for first";
    EXPECT_EQ(script.vpnRuns, 1) << "then the VPN client is configured in the same call";

    // With a list known, even one the table does not show (a lone key
    // pair), none is asked for; a key that leaves takes its list along.
    ASSERT_TRUE(waitFor([&] { return !script.storage->requestInProgress; }));
    // A lone key pair: the table shows no rows, yet a list is known.
    emit script.storage->certificates({item(2, "id-pair", "My Pair", QSslCertificate(), QByteArray(257, '\xff'))});
    EXPECT_EQ(certificateTableRows(w), 0);
    EXPECT_TRUE(w.certIsAvailable());
    w.slotApplicationActivated("configure-openvpn-cryptoki");
    EXPECT_EQ(asked.size(), 1);
    EXPECT_EQ(script.vpnRuns, 2);
    // The readers changing counts as the key leaving, and the known list is dropped.
    emit script.presence->readersFound({"Reader A"});
    EXPECT_FALSE(w.certIsAvailable());
    keyIn(script);
    w.slotApplicationActivated("configure-openvpn-cryptoki");
    // With the list gone, the next run asks for it again.
    EXPECT_EQ(asked.size(), 2);
}

TEST_F(TabsTest, RepairIsOfferedOnlyWithAKnownPackage)
{
    DashboardWindow w(nullptr, scripted(script));
    // No check has found the package's address yet: the user is told so.
    w.slotApplicationActivated("report-Anything");
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_EQ(script.messages[0].buttons, QMessageBox::Ok);
    EXPECT_TRUE(script.messages[0].text.contains("no installation package is known"));
    EXPECT_TRUE(script.downloads.empty());
    // Settles the construction-time check first, so its report cannot overwrite the updateUrl set
    // next.
    settle(script);

    script.updates->updateUrl = "https://reports.vexlor.com/pack.deb";
    // No, then Yes; only the Yes answer leads to a download.
    for (int answer : {int(QMessageBox::No), int(QMessageBox::Yes)}) {
        script.messages.clear();
        script.messageAnswers = {answer};
        w.slotApplicationActivated("report-whatever");
        ASSERT_EQ(script.messages.size(), 1u);
        EXPECT_EQ(script.messages[0].text,
                  "Vexlor Halvane was not installed properly. Do you wish to reinstall "
                  "Vexlor Halvane?");
        EXPECT_EQ(script.messages[0].buttons, QMessageBox::Yes | QMessageBox::No);
    }
    EXPECT_EQ(script.downloads, std::vector<QString>{"https://reports.vexlor.com/pack.deb"}) << "Yes only";
}

TEST_F(TabsTest, ComponentErrorsAreShown)
{
    DashboardWindow w(nullptr, scripted(script));
    // A component's error comes up as a critical message box.
    emit script.vpn->ComponentError("No certificate found");
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_EQ(script.messages[0].icon, QMessageBox::Critical);
    EXPECT_EQ(script.messages[0].title, "Vexlor Dashboard message");
    EXPECT_EQ(script.messages[0].text, "No certificate found");
}

TEST_F(TabsTest, ProxyFieldsAreStoredAndOnlyACompleteProxyIsUsed)
{
    DashboardWindow w(nullptr, scripted(script));
    const struct {
        const char *host, *port;
        bool tick;
        const char *storedHost, *storedPort;
        bool storedEnabled;
        QNetworkProxy::ProxyType applied;
    } rows[] = {
        // Ticked with empty fields: nothing is enabled or applied.
        {"", "", true, "", "", false, QNetworkProxy::NoProxy},
        {"127.0.0.1", "", true, "127.0.0.1", "", false, QNetworkProxy::NoProxy},
        {"127.0.0.1", "80x", true, "127.0.0.1", "80x", false, QNetworkProxy::NoProxy},
        {"127.0.0.1", "70000", true, "127.0.0.1", "70000", false, QNetworkProxy::NoProxy},
        {"127.0.0.1", "3128", true, "127.0.0.1", "3128", true, QNetworkProxy::HttpProxy},
        {" proxy.example ", "8080 ", true, "proxy.example", "8080", true, QNetworkProxy::HttpProxy},
        // Unticked: the text is kept with the flag off.
        {"127.0.0.1", "3128", false, "127.0.0.1", "3128", false, QNetworkProxy::NoProxy},
    };
    // setChecked emits nothing when the box already has that state, so editingFinished is emitted
    // instead to make the window store the fields.
    for (const auto &r : rows) {
        named<QLineEdit>(w, "proxyAddressLineEdit")->setText(r.host);
        named<QLineEdit>(w, "proxyPortLineEdit")->setText(r.port);
        if (named<QCheckBox>(w, "useProxyCheckBox")->isChecked() == r.tick)
            emit named<QLineEdit>(w, "proxyAddressLineEdit")->editingFinished();
        else
            named<QCheckBox>(w, "useProxyCheckBox")->setChecked(r.tick);
        // The fields are editable only while the box is ticked.
        EXPECT_EQ(named<QLineEdit>(w, "proxyAddressLineEdit")->isEnabled(), r.tick);
        EXPECT_EQ(named<QLineEdit>(w, "proxyPortLineEdit")->isEnabled(), r.tick);
        const ProxyConfig stored = DashboardNetworkManager::readProxySettings();
        EXPECT_EQ(stored.host, r.storedHost) << r.host << ":" << r.port;
        EXPECT_EQ(stored.port, r.storedPort) << r.host << ":" << r.port;
        EXPECT_EQ(stored.enabled, r.storedEnabled) << r.host << ":" << r.port;
        // Checks the process-wide proxy that the window applied.
        EXPECT_EQ(QNetworkProxy::applicationProxy().type(), r.applied) << r.host << ":" << r.port;
    }

    // Editing a field with the proxy off still stores it at once.
    named<QLineEdit>(w, "proxyPortLineEdit")->setText("8888");
    emit named<QLineEdit>(w, "proxyPortLineEdit")->editingFinished();
    EXPECT_EQ(DashboardNetworkManager::readProxySettings().port, "8888");

    // The advanced tab shows what is stored, over what was typed.
    named<QLineEdit>(w, "proxyAddressLineEdit")->setText("typed.example");
    // Switching to tab 3 reloads the fields from the settings, discarding the unstored typing.
    named<QTabWidget>(w, "tabs")->setCurrentIndex(3);
    EXPECT_EQ(named<QLineEdit>(w, "proxyAddressLineEdit")->text(), "127.0.0.1");
    EXPECT_EQ(named<QLineEdit>(w, "proxyPortLineEdit")->text(), "8888");
    EXPECT_FALSE(named<QCheckBox>(w, "useProxyCheckBox")->isChecked());
    // Resets the process-wide proxy so later cases start without one.
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
}

TEST_F(TabsTest, TheSslSwitchLogsAndStoresEachChoice)
{
    DashboardServices services = scripted(script);
    std::vector<int> stored;
    services.setSsl = [&stored](int on) { stored.push_back(on); };
    DashboardWindow w(nullptr, services);
    // Drops whatever the window stored while it was built.
    stored.clear();
    halvane::test::LogMirror log;
    ASSERT_TRUE(log.ready());
    auto *box = named<QCheckBox>(w, "SSLcheckBox");
    // Ticked because the scripted getSsl reports 1.
    ASSERT_TRUE(box->isChecked());
    box->setChecked(false);
    box->setChecked(true);
    EXPECT_EQ(stored, (std::vector<int>{0, 1}));
    const std::string text = log.text();
    // Both states are logged, off before on.
    const size_t off = text.find("SSL STATE 0");
    const size_t on = text.find("SSL STATE 1");
    ASSERT_NE(off, std::string::npos) << text;
    ASSERT_NE(on, std::string::npos) << text;
    EXPECT_LT(off, on) << text;
}

TEST_F(TabsTest, CredentialProviderBoxReturnsToItsStateWhenNothingCanSwitchIt)
{
    DashboardWindow w(nullptr, scripted(script));
    // After each change the box ends up unticked, whatever was asked.
    for (bool wanted : {true, false, true}) {
        named<QCheckBox>(w, "VEXLORCPcheckBox")->setChecked(wanted);
        // The box goes back only when the switch failed (a switch that
        // worked would leave it as the user set it).
        EXPECT_FALSE(named<QCheckBox>(w, "VEXLORCPcheckBox")->isChecked()) << wanted;
    }
}

// Sets what a finished check would have found, then emits its report; showDialog marks a check the
// user asked for.
void checked(Script &s, bool available, bool showDialog, bool failed = false)
{
    s.updates->updateAvailable = available;
    s.updates->checkFailed = failed;
    s.updates->updateUrl = "https://reports.vexlor.com/download/pack-3.5.0.deb";
    s.updates->newVersion = "3.5.0";
    s.updates->readme = "<b>notes</b>";
    emit s.updates->HVUpdatesChecked(showDialog);
}

TEST_F(TabsTest, UpdateChecksOfferANewVersionOnlyWhenAskedAndOnlyOnce)
{
    DashboardWindow w(nullptr, scripted(script));
    // Settles first, so the construction-time check cannot report over these ones.
    settle(script);

    // A silent check only marks the tray.
    checked(script, true, false);
    EXPECT_EQ(script.offers, 0);
    EXPECT_TRUE(named<QSystemTrayIcon>(w, "trayIcon")
                    ->toolTip()
                    .contains("New version of Vexlor Halvane is available for download."));

    // Asked for: the offer, and a second one asked for while it is open is
    // dropped; declining downloads nothing.
    script.duringOffer = [&] { w.slotAskForUpdateHV(); };
    checked(script, true, true);
    EXPECT_EQ(script.offers, 1);
    EXPECT_TRUE(script.downloads.empty());
    // Once the offer has closed, the next request offers again.
    w.slotAskForUpdateHV();
    EXPECT_EQ(script.offers, 2);

    // Nothing newer, or no verdict.
    script.duringOffer = nullptr;
    checked(script, false, true);
    // A failed check gets a different message from the up-to-date one.
    checked(script, false, true, true);
    ASSERT_EQ(script.messages.size(), 2u);
    EXPECT_EQ(script.messages[0].text, "You already have the latest version of Vexlor Halvane installed.");
    EXPECT_EQ(script.messages[0].title, "Vexlor Dashboard");
    EXPECT_NE(script.messages[1].text, script.messages[0].text) << "a failed check does not claim the latest version";
    // Without a known update the tray tooltip no longer mentions one.
    EXPECT_FALSE(named<QSystemTrayIcon>(w, "trayIcon")->toolTip().contains("New version"));
    EXPECT_EQ(script.offers, 2);

    // The tray icon offers a known update only while the window is hidden.
    checked(script, true, false);
    // The window was never shown, so the tray click offers the known update.
    w.slotTrayActivated(QSystemTrayIcon::Trigger);
    EXPECT_EQ(script.offers, 3);
    // Once visible, the same click offers nothing.
    w.show();
    w.slotTrayActivated(QSystemTrayIcon::Trigger);
    EXPECT_EQ(script.offers, 3);
}

TEST_F(TabsTest, AClickOnTheTrayIconOpensTheWindow)
{
    const struct {
        QSystemTrayIcon::ActivationReason reason;
        bool opens;
    } cases[] = {
        {QSystemTrayIcon::Trigger, true},  {QSystemTrayIcon::DoubleClick, true}, {QSystemTrayIcon::MiddleClick, true},
        {QSystemTrayIcon::Context, false}, {QSystemTrayIcon::Unknown, false},
    };
    for (const auto &c : cases) {
        // Labels failures with the reason's numeric value.
        SCOPED_TRACE(static_cast<int>(c.reason));
        Script s;
        DashboardWindow w(nullptr, scripted(s));
        // Settles the window's own check so no update is known.
        settle(s);
        w.hide();
        w.slotTrayActivated(c.reason);
        EXPECT_EQ(w.isVisible(), c.opens);
        EXPECT_EQ(s.offers, 0) << "no update known, none offered";
    }
}

TEST_F(TabsTest, InstallNowDownloadsAndInstallsOrSaysWhyNot)
{
    const struct {
        bool downloaded, installed;
        const char *error;
    } cases[] = {
        {false, false, "Cannot download Vexlor Installation Package. Please try again later or contact Vexlor support"},
        {true, false, "Cannot install Vexlor Dashboard.Please try again later or contact Vexlor support"},
        {true, true, nullptr},
    };
    for (const auto &c : cases) {
        Script s;
        DashboardWindow w(nullptr, scripted(s));
        settle(s);
        // Takes the offer, so it leads to the download.
        s.offerAnswer = QDialog::Accepted;
        s.downloadOk = c.downloaded;
        s.installOk = c.installed;
        checked(s, true, true);
        EXPECT_EQ(s.downloads, std::vector<QString>{"https://reports.vexlor.com/download/pack-3.5.0.deb"});
        // The package must be the version that was offered.
        EXPECT_EQ(s.downloadVersions, std::vector<QString>{"3.5.0"});
        // An install is attempted only after a successful download.
        EXPECT_EQ(s.installs.size(), c.downloaded ? 1u : 0u);
        EXPECT_EQ(s.errors, c.error ? std::vector<QString>{c.error} : std::vector<QString>{});
    }

    // No address known: nothing at all.
    Script s;
    DashboardWindow w(nullptr, scripted(s));
    // With no address known, neither repair nor a download with an empty URL does anything.
    w.repairHV();
    w.downloadAndInstall("");
    EXPECT_TRUE(s.downloads.empty());
    EXPECT_TRUE(s.errors.empty());
}

TEST_F(TabsTest, AboutBoxLeadsToTheOfferWhenItsLinkIsFollowed)
{
    DashboardWindow w(nullptr, scripted(script));
    settle(script);
    // No update known yet, so the about box is told there is none.
    named<QAction>(w, "actionAbout")->trigger();
    checked(script, true, false);
    // Following the new-version link leads to one offer.
    script.aboutAnswer = 3;
    named<QAction>(w, "actionAbout")->trigger();
    EXPECT_EQ(script.aboutNewVersion, (std::vector<bool>{false, true}));
    EXPECT_EQ(script.offers, 1);
    script.aboutAnswer = 1;
    // Closing without the link offers nothing more.
    named<QAction>(w, "actionAbout")->trigger();
    EXPECT_EQ(script.offers, 1);
}

TEST_F(TabsTest, HelpAndSupportRequests)
{
    DashboardServices services = scripted(script);
    TicketSender *sender = nullptr;
    services.ticketSender = [&sender] {
        // Built in its own factory and kept so the test can watch its signals.
        sender = new TicketSender(nullptr);
        // Nothing listens there: the request fails at once.
        sender->setApiBase("https://127.0.0.1:1/api/");
        // No busy box is shown while the request runs.
        sender->setShowBusyBox(false);
        return sender;
    };
    DashboardWindow w(nullptr, services);
    // The help action opens the documentation URL through the recording openUrl.
    named<QAction>(w, "actionDashboard")->trigger();
    ASSERT_EQ(script.urls.size(), 1u);
    EXPECT_EQ(script.urls[0].scheme(), "https");
    EXPECT_EQ(script.urls[0].path(), "/docs/Halvane/");
    // The solutions tab's user guides.
    const auto guide = [&w](const char *label) {
        const QString text = named<QLabel>(w, label)->text();
        return QUrl(QRegularExpression("href=\"([^\"]*)\"").match(text).captured(1));
    };
    EXPECT_EQ(guide("tarvo_status").scheme(), "https");
    EXPECT_EQ(guide("tarvo_status").path(), "/documentation/VexlorTarvoStorageMac.pdf");
    EXPECT_EQ(guide("quillet_status").path(), "/docs/Quillet/");

    // Cancelled form: nothing is sent.
    QSignalSpy failed(sender, &TicketSender::support_error);
    // The form is cancelled, so no request is sent and nothing can fail.
    named<QAction>(w, "actionContact_support")->trigger();
    QCoreApplication::processEvents();
    EXPECT_EQ(failed.size(), 0);

    script.sendSupport = true;
    script.support = {"It does not work", "user@example.invalid", "User"};
    named<QAction>(w, "actionContact_support")->trigger();
    // Waits up to 20 seconds for the failure to reach the error box.
    ASSERT_TRUE(waitFor([&] { return !script.errors.empty(); }, 20000));
    EXPECT_EQ(failed.size(), 1);
    EXPECT_EQ(script.errors[0], failed[0][0].toString()) << "the service's own text is shown";
    // Waits for the sender to finish before emitting its signal from the test.
    sender->wait(20000);

    // Emitted directly, as if the request had gone through.
    emit sender->support_sent("Your request was submited. Ticket #42");
    ASSERT_EQ(script.messages.size(), 1u);
    EXPECT_EQ(script.messages[0].title, "Vexlor Dashboard message");
    EXPECT_EQ(script.messages[0].text, "Your request was submited. Ticket #42");
}

}  // namespace
