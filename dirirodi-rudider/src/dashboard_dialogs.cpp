/*
 * Fills the dialog table with functions that each build a real dialog on the stack, run it modally
 * with exec and return its result code. For support, the function returns the entered texts
 * instead. showStorageItemDetails picks the key-pair dialog or the certificate dialog by the
 * item's type.
 */
#include "dashboard_dialogs.h"

#include "aboutdialog.h"
#include "certdetailsdialog.h"
#include "icondialog.h"
#include "informationdialog.h"
#include "keydetailsdialog.h"
#include "supportdialog.h"
#include "updatedialog.h"

void showStorageItemDetails(const CryptokiStorageItem &item, QWidget *parent)
{
    // Type 2 is a key pair with no certificate, so the dialog shows its modulus and exponent
    // instead.
    if (item.type == 2) {
        RsaKeyDetailsDialog dialog(item.pkcs11Id, item.label, item.modulus, item.exponent, parent);
        dialog.exec();
    } else {
        CertificateDetailsDialog dialog(item.pkcs11Id, item.label, item.certificate, parent);
        dialog.exec();
    }
}

DashboardDialogs DashboardDialogs::system()
{
    DashboardDialogs d;
    d.about = [](bool newVersion, QWidget *parent) {
        AboutDialog dialog(newVersion, parent);
        return dialog.exec();
    };
    d.update = [](const QString &newVersion, const QString &readme, QWidget *parent) {
        UpdateDialog dialog(newVersion, readme, parent);
        return dialog.exec();
    };
    d.icon = [](const QString &title, const QIcon &icon, const QString &text, QWidget *parent) {
        IconDialog dialog(title, icon, text, parent);
        return dialog.exec();
    };
    d.information = [](const QString &title, const QString &label, const QString &text, bool saveAs,
                       QWidget *parent) {
        InformationDialog dialog(title, label, text, saveAs, parent);
        return dialog.exec();
    };
    // A plain function pointer converts to the std::function member just as the lambdas do.
    d.details = &showStorageItemDetails;
    d.support = [](DashboardWindow *window) -> std::optional<SupportRequest> {
        SupportDialog dialog(window);
        // Rejected or closed gives nullopt. The fields are read only after acceptance, while the
        // dialog still exists.
        if (dialog.exec() != QDialog::Accepted)
            return std::nullopt;
        return SupportRequest{dialog.ticketText->toPlainText(), dialog.Email->text(), dialog.Name->text()};
    };
    return d;
}
