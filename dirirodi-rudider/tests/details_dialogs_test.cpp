// The certificate and key pair details dialogs over certificates made here
// with OpenSSL (names, alternative names, usages and dates chosen per case;
// the keys live only in memory), and the choice of dialog for a row of the
// key's objects.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFontInfo>
#include <QTextBlock>

#include <memory>

#include <halvane/temp_dir.h>

#include "dialogs/certdetailsdialog.h"
#include "key/certificate_storage.h"
#include "windows/dashboard_dialogs.h"
#include "dialog_driver.h"
#include "common/hexlify.h"
#include "dialogs/keydetailsdialog.h"
#include "support.h"

namespace {

using dashboard::test::app;
using dashboard::test::whenShown;

// Everything a generated certificate varies per case. The defaults give one common name, one
// organization, no unit, no alternative names, no extended usages and dates around now, so a
// default certificate is currently valid. The subject gets O, OU and CN entries in that order, and
// so does the issuer.
struct CertSpec {
    QStringList commonNames{"Ann Example"};
    QStringList organizations{"Halvane Test"};
    QStringList units;
    QString issuerCN = "Halvane Details CA";
    QString issuerO = "Halvane Issuer";
    QString issuerOU = "Certificates";
    QString altNames;  // OpenSSL's notation: "email:a@b,DNS:c"
    QString usages;    // "clientAuth,emailProtection"
    // Shown by the dialog as "12:34:AB", as the first test expects.
    long serial = 0x1234ab;
    const char *notBefore = "20250304120000Z";  // or null: valid from tomorrow
    const char *notAfter = "20991231235959Z";   // or null: expired yesterday
};

// Appends one entry per value under the given short field name, so two common names give two CN
// entries and an empty list adds none. A loc of -1 appends at the end and a set of 0 makes each
// entry its own RDN. A length of -1 lets OpenSSL measure the UTF-8 bytes itself.
void addEntries(X509_NAME *name, const char *field, const QStringList &values)
{
    for (const QString &value : values) {
        // The UTF-8 copy is held in a local so the pointer passed below stays valid for the whole
        // call.
        const QByteArray utf8 = value.toUtf8();
        X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(utf8.data()), -1,
                                   -1, 0);
    }
}

// Builds one extension from OpenSSL's configuration text for the given nid and adds it to the
// certificate. An empty value adds nothing, so a default spec has no SAN and no extended key
// usage. A value OpenSSL cannot parse stops the calling test through the assertion.
void addExtension(X509 *cert, int nid, const QString &value)
{
    if (value.isEmpty())
        return;
    X509V3_CTX ctx;
    // The context has no configuration database, so only plain values work, not references to
    // config sections. It must be set up before X509V3_set_ctx fills in the certificates.
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is passed as both issuer and subject, matching the self-signed certificate
    // built here.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION *extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.toUtf8().constData());
    ASSERT_NE(extension, nullptr) << value.toStdString();
    // X509_add_ext stores its own copy, so the local extension is freed straight after.
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

// Makes a fresh P-256 key, fills in the certificate from the spec, self-signs it with SHA-256 and
// returns it parsed from DER. The key is freed on return, so only the certificate outlives the
// call.
QSslCertificate makeCertificate(const CertSpec &spec)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    // The version field counts from zero: 2 means X.509 v3, which the extensions added below need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), spec.serial);
    // A null date is set relative to now. notBefore goes +86400 s, one day ahead, and notAfter
    // goes −86400 s, one day back. These are the "from tomorrow" and "expired" cases.
    if (spec.notBefore)
        ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), spec.notBefore);
    else
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 86400);
    if (spec.notAfter)
        ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), spec.notAfter);
    else
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), -86400);
    X509_NAME *subject = X509_get_subject_name(cert.get());
    addEntries(subject, "O", spec.organizations);
    addEntries(subject, "OU", spec.units);
    addEntries(subject, "CN", spec.commonNames);
    X509_NAME *issuer = X509_get_issuer_name(cert.get());
    addEntries(issuer, "O", {spec.issuerO});
    addEntries(issuer, "OU", {spec.issuerOU});
    addEntries(issuer, "CN", {spec.issuerCN});
    // The public key and both extensions must be in place before signing, because the signature
    // covers only what the certificate holds at that moment.
    X509_set_pubkey(cert.get(), key.get());
    addExtension(cert.get(), NID_subject_alt_name, spec.altNames);
    addExtension(cert.get(), NID_ext_key_usage, spec.usages);
    X509_sign(cert.get(), key.get(), EVP_sha256());
    unsigned char *der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself and returns its length. The bytes are
    // copied into the QByteArray before OPENSSL_free releases that buffer.
    const int length = i2d_X509(cert.get(), &der);
    const QByteArray bytes(reinterpret_cast<const char *>(der), length);
    OPENSSL_free(der);
    return QSslCertificate(bytes, QSsl::Der);
}

// The 10pt wrapper that every value label is expected to carry, so tests compare whole label
// texts.
QString span(const QString &text) { return "<span style=\"font-size: 10pt\">" + text + "</span>"; }

TEST(CertificateDetailsTest, SubjectIssuerValidityAndFingerprints)
{
    app();
    CertSpec spec;
    spec.commonNames = QStringList{"Ann Example", "Ann E."};
    spec.altNames = "email:ann@example.org,DNS:ann.example.org";
    spec.usages = "clientAuth,emailProtection";
    const QSslCertificate cert = makeCertificate(spec);
    ASSERT_FALSE(cert.isNull());

    // The id bytes 01 AB are expected back as "01:AB": upper-case hex pairs joined by colons.
    CertificateDetailsDialog dialog(QByteArray::fromHex("01ab"), "Ann's key", cert, nullptr);
    EXPECT_EQ(dialog.windowTitle(), "Certificate Details");
    EXPECT_FALSE(dialog.windowFlags() & Qt::WindowContextHelpButtonHint);
    EXPECT_FALSE(dialog.inspectButton->isVisibleTo(&dialog));
    // Pairs each label with its full expected text. The loop below reports a mismatch under the
    // label's objectName. The SAN row shows e-mail before host name, joined by ';'. The OU is
    // empty because the spec has no units.
    const struct {
        QLabel *label;
        QString text;
    } expected[] = {
        {dialog.typeLabel, span("X509 Certificate")},
        {dialog.pkcs11IDLabel, span("01:AB")},
        {dialog.pkcs11Label, span("Ann's key")},
        {dialog.SANLabel, span("ann@example.org;ann.example.org")},
        {dialog.ownerOLabel, span("Halvane Test")},
        {dialog.ownerOULabel, span("")},
        {dialog.ownerSNLabel, span("12:34:AB")},
        {dialog.issuerCNLabel, span("Halvane Details CA")},
        {dialog.issuerOLabel, span("Halvane Issuer")},
        {dialog.issuerOULabel, span("Certificates")},
        {dialog.issuedOnLabel, span(QDate(2025, 3, 4).toString("dd-MMM-yyyy"))},
        {dialog.expiresOnLabel, span(QDate(2099, 12, 31).toString("dd-MMM-yyyy"))},
        {dialog.EKU_label, span(CryptokiStorage::getEKU(cert.toDer()))},
        {dialog.sha1Label, span(hexlify(QCryptographicHash::hash(cert.toDer(), QCryptographicHash::Sha1)))},
        {dialog.md5Label, span(hexlify(QCryptographicHash::hash(cert.toDer(), QCryptographicHash::Md5)))},
    };
    for (const auto &e : expected)
        EXPECT_EQ(e.label->text(), e.text) << e.label->objectName().toStdString();
    // Both usages, in the certificate's order.
    EXPECT_TRUE(CryptokiStorage::getEKU(cert.toDer()).contains(";"));
    // 20 SHA-1 bytes as colon-joined pairs: 20×2 digits + 19 colons = 59 = 20×3−1.
    EXPECT_EQ(CertificateDetails::of({}, "", cert).sha1.size(), 20 * 3 - 1);
    // Both common names, in the order the certificate library gives them.
    const QString names = CertificateDetails::of({}, "", cert).ownerCN;
    // Either order of the two CN entries is accepted. The label must then show exactly the string
    // the details produced.
    EXPECT_TRUE(names == "Ann Example, Ann E." || names == "Ann E., Ann Example") << names.toStdString();
    EXPECT_EQ(dialog.ownerCNLabel->text(), span(names));
    // These two form labels are fixed rich text and are compared verbatim.
    EXPECT_EQ(dialog.label_6->text(),
              QString("<html><head/><body><p><span style=\" font-size:10pt;\">\u00a0\u00a0\u00a0Alternative Names "
                      "(SAN)</span></p></body></html>"));
    EXPECT_EQ(dialog.label_12->text(),
              "<html><head/><body><p><span style=\" font-size:10pt; "
              "font-weight:600;\">Issued By:</span></p></body></html>");
}

TEST(CertificateDetailsTest, TypeTextMarksEveryCertificateOutsideItsValidity)
{
    app();
    struct Case {
        const char *name;
        const char *notBefore;
        const char *notAfter;
        bool valid;
    };
    // Only the first case has now inside notBefore..notAfter. The null dates make makeCertificate
    // place the window in the future or in the past, and either way the type text gains the bold
    // "[Invalid]" marker.
    for (const Case &c : {Case{"valid", "20250304120000Z", "20991231235959Z", true},
                          Case{"from tomorrow", nullptr, "20991231235959Z", false},
                          Case{"expired", "20200101000000Z", nullptr, false}}) {
        CertSpec spec;
        spec.notBefore = c.notBefore;
        spec.notAfter = c.notAfter;
        const CertificateDetails d = CertificateDetails::of({}, "label", makeCertificate(spec));
        EXPECT_EQ(d.type, c.valid ? "X509 Certificate" : "X509 Certificate <strong>[Invalid]</strong>") << c.name;
    }
}

TEST(CertificateDetailsTest, EmptyAndOddValues)
{
    app();
    struct Case {
        const char *name;
        QString altNames;
        QByteArray id;
        QString expectedSAN;
        QString expectedId;
    };
    // The first case has neither an id nor alternative names, and both come out empty. The second
    // case passes a single zero byte, which must still show as "00". It also gives the host name
    // before the e-mails, so the ordering rule is tested.
    const Case cases[] = {
        {"no alternative names", "", QByteArray(), "", ""},
        {"two e-mails and a name", "DNS:host.example,email:a@example.org,email:b@example.org", QByteArray("\x00", 1),
         "", "00"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CertSpec spec;
        spec.altNames = c.altNames;
        const QSslCertificate cert = makeCertificate(spec);
        const CertificateDetails d = CertificateDetails::of(c.id, "", cert);
        EXPECT_EQ(d.pkcs11Id, c.expectedId);
        if (c.altNames.isEmpty()) {
            EXPECT_EQ(d.ownerSAN, "");
        } else {
            // E-mail entries first, then host names, without blanks.
            const QStringList parts = d.ownerSAN.split(';');
            // Two e-mails plus one host name give three parts. The e-mails' order among themselves
            // is not fixed, so they are compared as a set.
            ASSERT_EQ(parts.size(), 3) << d.ownerSAN.toStdString();
            EXPECT_EQ(QSet<QString>(parts.begin(), parts.begin() + 2),
                      QSet<QString>({"a@example.org", "b@example.org"}));
            EXPECT_EQ(parts[2], "host.example");
        }
        // A default spec has no extended usages, so the details and the label both show an empty
        // value.
        EXPECT_EQ(d.eku, "");
        CertificateDetailsDialog dialog(c.id, "", cert, nullptr);
        EXPECT_EQ(dialog.pkcs11IDLabel->text(), span(c.expectedId));
        EXPECT_EQ(dialog.EKU_label->text(), span(""));
    }
}

TEST(CertificateDetailsTest, TextsFromTheCertificateAreNeverMarkup)
{
    app();
    CertSpec spec;
    spec.commonNames = QStringList{"<a href=\"https://evil.example/\">Bank</a>"};
    spec.organizations = QStringList{"<img src=\"file:///etc/passwd\">"};
    const QSslCertificate cert = makeCertificate(spec);
    CertificateDetailsDialog dialog("", "<b>label</b>", cert, nullptr);
    // Neither certificate fields nor the caller's label may reach a label as markup. The next
    // check shows the exact escaped form: < > " become &lt; &gt; &quot;.
    for (QLabel *label : {dialog.ownerCNLabel, dialog.ownerOLabel, dialog.pkcs11Label}) {
        EXPECT_FALSE(label->text().contains("<a ")) << label->text().toStdString();
        EXPECT_FALSE(label->text().contains("<img")) << label->text().toStdString();
        EXPECT_FALSE(label->text().contains("<b>")) << label->text().toStdString();
    }
    EXPECT_EQ(dialog.ownerCNLabel->text(), span("&lt;a href=&quot;https://evil.example/&quot;&gt;Bank&lt;/a&gt;"));
}

TEST(CertificateDetailsTest, UnreadableCertificateShowsWhatThereIs)
{
    app();
    // Parsing bytes that are not DER gives a null certificate. The dialog must still show the id,
    // mark the type invalid, put "Invalid certificate" in the usage field and leave the names
    // empty.
    const QSslCertificate broken(QByteArray("not a certificate"), QSsl::Der);
    CertificateDetailsDialog dialog(QByteArray::fromHex("0aff"), "Broken", broken, nullptr);
    EXPECT_EQ(dialog.EKU_label->text(), span("Invalid certificate"));
    EXPECT_EQ(dialog.pkcs11IDLabel->text(), span("0A:FF"));
    EXPECT_EQ(dialog.typeLabel->text(), span("X509 Certificate <strong>[Invalid]</strong>"));
    EXPECT_EQ(dialog.ownerCNLabel->text(), span(""));
}

TEST(CertificateDetailsTest, TheViewerFileIsNewAndGoesWithTheDialog)
{
    app();
    halvane::test::TempDir home("dashboard-details-home");
    const QByteArray previousHome = qgetenv("HOME");
    // HOME points at a fresh directory, so the file written for the native viewer lands where the
    // test can look. A user's temp.cer there must be neither reused nor overwritten.
    qputenv("HOME", QByteArray::fromStdString(home.path()));
    // A file of the user's with the name a viewer might have used.
    const QString own = QDir(QString::fromStdString(home.path())).filePath("temp.cer");
    {
        QFile file(own);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("the user's own file");
    }
    const QSslCertificate cert = makeCertificate(CertSpec());
    QString written;
    {
        CertificateDetailsDialog dialog("", "", cert, nullptr);
        dialog.show();
        // The written file must be new, hold exactly the certificate's DER, and disappear once the
        // dialog is hidden. The user's file must keep its content after the dialog is gone.
        dialog.viewNativeButton();
        written = dialog.certificateFile();
        ASSERT_FALSE(written.isEmpty());
        EXPECT_TRUE(written.startsWith(QString::fromStdString(home.path()) + "/"));
        EXPECT_NE(written, own);
        QFile file(written);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_EQ(file.readAll(), cert.toDer());
        file.close();
        dialog.hide();
        EXPECT_FALSE(QFile::exists(written));
    }
    QFile file(own);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), "the user's own file");
    qputenv("HOME", previousHome);
}

TEST(RsaKeyDetailsTest, ModulusAndExponentInFixedWidthLines)
{
    app();
    QByteArray modulus(256, '\0');
    // Bytes run 0x80 to 0xFE, each with its high bit set, across 256 bytes, a 2048-bit modulus.
    for (int i = 0; i < modulus.size(); ++i)
        modulus[i] = char(0x80 + i % 0x7f);
    const QByteArray exponent = QByteArray::fromHex("010001");
    RsaKeyDetailsDialog dialog(QByteArray::fromHex("01ab"), "Pair <1>", modulus, exponent, nullptr);
    EXPECT_EQ(dialog.windowTitle(), "RSA Keypair Details");
    EXPECT_EQ(dialog.typeLabel->text(), span("RSA Keypair"));
    EXPECT_EQ(dialog.pkcs11IDLabel->text(), span("01:AB"));
    // The label text is escaped here too: "<1>" comes back as "&lt;1&gt;".
    EXPECT_EQ(dialog.pkcs11Label->text(), span("Pair &lt;1&gt;"));
    EXPECT_EQ(dialog.exponentLabel->text(), span("01:00:01"));
    EXPECT_EQ(dialog.modulusLabel->toPlainText(), hexlify(modulus));
    EXPECT_TRUE(dialog.modulusLabel->isReadOnly());
    EXPECT_EQ(dialog.modulusLabel->lineWrapMode(), QTextEdit::FixedColumnWidth);
    // Each byte takes 3 columns ("XX:"), so 48 columns hold 16 bytes. 256 bytes then make the 16
    // lines checked below, the first one 48 characters long.
    EXPECT_EQ(dialog.modulusLabel->lineWrapColumnOrWidth(), 48);
    for (QWidget *w : {static_cast<QWidget *>(dialog.modulusLabel), static_cast<QWidget *>(dialog.exponentLabel),
                       static_cast<QWidget *>(dialog.pkcs11IDLabel)})
        EXPECT_TRUE(QFontInfo(w->font()).fixedPitch()) << w->objectName().toStdString();
    // 256 bytes as "XX:" groups wrapped at 48 columns: 16 bytes a line.
    dialog.show();
    // Showing and processing events lets the text be laid out, so the block's layout has lines to
    // count.
    QCoreApplication::processEvents();
    const QTextBlock block = dialog.modulusLabel->document()->firstBlock();
    ASSERT_NE(block.layout(), nullptr);
    EXPECT_EQ(block.layout()->lineCount(), 16);
    EXPECT_EQ(block.layout()->lineAt(0).textLength(), 48);
}

TEST(DetailsChoiceTest, KeyPairsWithoutCertificateGetTheKeyPairDialog)
{
    app();
    // A type-2 item with modulus and exponent is a key pair. A type-1 item with a certificate is a
    // certificate. The type −1 copy with a null certificate checks that an unreadable item still
    // gets the certificate dialog with its id.
    CryptokiStorageItem pair;
    pair.type = 2;
    pair.pkcs11Id = QByteArray::fromHex("02");
    pair.label = "pair";
    pair.modulus = QByteArray(256, '\x7f');
    pair.exponent = QByteArray::fromHex("03");
    CryptokiStorageItem certificate;
    certificate.type = 1;
    certificate.pkcs11Id = QByteArray::fromHex("01");
    certificate.label = "cert";
    certificate.certificate = makeCertificate(CertSpec());
    CryptokiStorageItem unreadable = certificate;
    unreadable.type = -1;
    unreadable.certificate = QSslCertificate();

    struct Case {
        const CryptokiStorageItem *item;
        const char *dialog;
        QString id;
    };
    for (const Case &c :
         {Case{&pair, "RSAKeyDetailsDialog", "02"}, Case{&certificate, "CertificateDetailsDialog", "01"},
          Case{&unreadable, "CertificateDetailsDialog", "01"}}) {
        QString shown, id;
        // The callback is registered before the call, so it is already polling when the dialog
        // appears. It records which dialog came by objectName and its id label, then accepts it so
        // the call can return.
        whenShown<QDialog>([&](QDialog *dialog) {
            shown = dialog->objectName();
            if (auto *label = dialog->findChild<QLabel *>("pkcs11IDLabel"))
                id = label->text();
            dialog->accept();
        });
        DashboardDialogs::standard().certificateDetails(nullptr, *c.item);
        EXPECT_EQ(shown, c.dialog);
        EXPECT_EQ(id, span(c.id));
    }
}

}  // namespace
