/*
 * Supplies the program's own functions for the dialog table. Each function in the anonymous
 * namespace builds one modal dialog on the stack, runs it with exec() and hands back its result.
 * standard() stores pointers to those functions in a DashboardDialogs value, so the window reaches
 * the dialogs only through that table and a caller can put other functions in their place.
 */
#include "windows/dashboard_dialogs.h"

#include <QIcon>

#include "dialogs/aboutdialog.h"
#include "dialogs/certdetailsdialog.h"
#include "key/certificate_storage.h"
#include "dialogs/icondialog.h"
#include "dialogs/keydetailsdialog.h"
#include "dialogs/supportdialog.h"
#include "dialogs/updatedialog.h"

namespace {

void showDetails(QWidget *parent, const CryptokiStorageItem &item)
{
    // Type 2 picks the key-pair view, built from modulus and exponent; every other type, unknown
    // ones included, is shown as a certificate.
    if (item.type == 2) {
        RsaKeyDetailsDialog dialog(item.pkcs11Id, item.label, item.modulus, item.exponent, parent);
        dialog.exec();
    } else {
        CertificateDetailsDialog dialog(item.pkcs11Id, item.label, item.certificate, parent);
        dialog.exec();
    }
}

int showIconDialog(QWidget *parent, const QString &title, const QString &iconResource, const QString &text)
{
    IconDialog dialog(title, QIcon(iconResource), text, parent);
    return dialog.exec();
}

int showUpdateOffer(QWidget *parent, const QString &version, const QString &readme)
{
    UpdateDialog dialog(version, readme, parent);
    return dialog.exec();
}

int showAbout(QWidget *parent, bool newVersion)
{
    AboutDialog dialog(newVersion, parent);
    return dialog.exec();
}

bool askSupportRequest(DashboardWindow *window, SupportRequest *request)
{
    SupportDialog dialog(window);
    // A closed or rejected form returns false and leaves *request as it was, so the caller must
    // not read it then.
    if (dialog.exec() != QDialog::Accepted)
        return false;
    request->text = dialog.ticketText->toPlainText();
    request->email = dialog.Email->text();
    request->name = dialog.Name->text();
    return true;
}

}  // namespace

DashboardDialogs DashboardDialogs::standard()
{
    // Every member of the table is set here, so a table from standard() never holds an empty
    // function.
    DashboardDialogs d;
    d.certificateDetails = &showDetails;
    d.iconDialog = &showIconDialog;
    d.updateOffer = &showUpdateOffer;
    d.about = &showAbout;
    d.supportRequest = &askSupportRequest;
    return d;
}
