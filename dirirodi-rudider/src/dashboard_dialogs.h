// The dialogs the main window opens, each run modally on the caller's stack
// and answered with its result. The window holds one of these; tests put
// scripted answers in place of the real dialogs.
#ifndef DASHBOARD_DASHBOARD_DIALOGS_H
#define DASHBOARD_DASHBOARD_DIALOGS_H

#include <QIcon>
#include <QString>

#include <functional>
#include <optional>

#include "certificate_storage.h"

class DashboardWindow;
class QWidget;

// The texts of a submitted support request.
struct SupportRequest {
    QString text;
    QString email;
    QString name;
};

struct DashboardDialogs {
    // 1 OK, 0 closed, AboutDialog::kUpdateResult (3) for the new-version link.
    std::function<int(bool newVersion, QWidget *parent)> about;
    // 1 "Install Now", 0 "Update Later" or closed.
    std::function<int(const QString &newVersion, const QString &readme, QWidget *parent)> update;
    // 1 OK or a link followed, 0 closed.
    std::function<int(const QString &title, const QIcon &icon, const QString &text, QWidget *parent)> icon;
    // 1 OK or Save, 0 Cancel or closed.
    std::function<int(const QString &title, const QString &label, const QString &text, bool saveAs, QWidget *parent)>
        information;
    // The details of one row of the certificate table.
    std::function<void(const CryptokiStorageItem &item, QWidget *parent)> details;
    // The request when the user submitted it; nothing when cancelled.
    std::function<std::optional<SupportRequest>(DashboardWindow *window)> support;

    static DashboardDialogs system();
};

// The RSA key pair dialog for a pair stored without a certificate (type 2),
// the certificate dialog for every other item.
void showStorageItemDetails(const CryptokiStorageItem &item, QWidget *parent);

#endif
