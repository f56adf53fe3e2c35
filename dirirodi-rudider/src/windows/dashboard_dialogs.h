// The dialogs the main window opens, reached through one small table of
// functions: the window never names a dialog class, so the dialogs can be
// exchanged (tests answer them from a script) and each dialog's own file
// stays apart from the window's.
//
//   DashboardDialogs d = DashboardDialogs::standard();
//   if (d.updateOffer(window, "3.5.1", readme) == QDialog::Accepted) ...
#ifndef DASHBOARD_DASHBOARD_DIALOGS_H
#define DASHBOARD_DASHBOARD_DIALOGS_H

#include <QString>

#include <functional>

class CryptokiStorageItem;
class DashboardWindow;
class QWidget;

// What the support request form hands back when the user sends it.
struct SupportRequest {
    QString text;
    QString email;
    QString name;
};

struct DashboardDialogs {
    // The details of one item of the key's store, modal: a key pair's
    // (type 2) or a certificate's.
    std::function<void(QWidget *parent, const CryptokiStorageItem &item)> certificateDetails;
    // A picture beside a rich text whose links open in the browser; the
    // dialog's result (1 OK or a link followed, 0 closed).
    std::function<int(QWidget *parent, const QString &title, const QString &iconResource, const QString &text)>
        iconDialog;
    // The offer of a newer suite version with its release notes; 1 for
    // "Install Now", 0 otherwise.
    std::function<int(QWidget *parent, const QString &newVersion, const QString &readme)> updateOffer;
    // The about box; 1 OK, 0 closed, 3 when its new-version link was
    // followed.
    std::function<int(QWidget *parent, bool newVersion)> about;
    // The support request form; true with the request filled in when the
    // user sends it. The window is given so the form can tell whether a
    // request is still being sent.
    std::function<bool(DashboardWindow *window, SupportRequest *request)> supportRequest;

    // The program's own dialogs.
    static DashboardDialogs standard();
};

#endif
