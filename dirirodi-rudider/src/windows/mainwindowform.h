// The widget tree of the dashboard's main window, written as code: every
// action, widget, layout and spacer is a public member named like its
// object, so the window logic and connection by name reach it directly.
// Tab and page indexes are fixed: solutions 0, certificates 1, key status 2,
// advanced 3; the certificates tab's pages: present the key 0, wait 1,
// table 2.
#ifndef DASHBOARD_MAINWINDOWFORM_H
#define DASHBOARD_MAINWINDOWFORM_H

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QWidget>

// Has no constructor and no initialisers, so every pointer member holds an indeterminate value
// until something assigns it; no member may be read before the window has been set up.
class Ui_DashboardWindow {
public:
    // Member names equal object names, so renaming an action also renames what Qt's
    // connect-by-name looks for: a slot named on_<name>_triggered silently stops being connected,
    // with no compile error.
    QAction *actionExit;
    QAction *actionRefresh;
    QAction *actionOpenCertificates;
    QAction *actionOpenSolutions;
    QAction *actionOpenTokenInfo;
    QAction *actionOpenAdvanced;
    QAction *actionDashboard;
    QAction *actionContact_support;
    QAction *actionAbout;
    QAction *actionCheck_for_updates;
    QWidget *centralwidget;
    QGridLayout *gridLayout;
    // The fixed tab indexes follow from the order the tabs are added in, so adding, removing or
    // moving a tab shifts every later index.
    QTabWidget *tabs;

    // Solutions.
    QWidget *solutionsTab;
    QGridLayout *gridLayout_2;
    QVBoxLayout *verticalLayout_9;
    QLabel *label;
    QFrame *line;
    QGridLayout *gridLayout_5;
    QLabel *tarvo_icon;
    QLabel *label_3;
    QLabel *dirivuru_icon;
    QLabel *tarvo_status;
    QLabel *quillet_status;
    QLabel *label_13;
    QLabel *label_16;
    QFrame *line_2;
    QGridLayout *gridLayout_12;
    QLabel *openvpn_icon;
    QHBoxLayout *horizontalLayout_6;
    QLabel *opnevpn_name;
    QLabel *openvpn_status;
    QSpacerItem *horizontalSpacer_6;
    QLabel *label_23;
    QFrame *line_9;
    QGridLayout *gridLayout_14;
    QLabel *label_26;
    QLabel *fiefox_help;
    QLabel *tb_help;
    QLabel *label_24;
    QLabel *label_31;
    QLabel *winlogon_help_icon;
    QLabel *winlogon_help;
    QLabel *sharepoint_help_icon;
    QLabel *juniper_help;
    QLabel *sharepoint_help;
    QFrame *line_8;
    QFrame *line_10;
    QFrame *line_13;
    QFrame *line_15;
    QFrame *line_11;
    QFrame *line_14;
    QLabel *openvpnhelpicon;
    QLabel *openvpn_help;
    QLabel *email_help_icon;
    QLabel *email_help;
    QPushButton *helpMenuButton;

    // Certificates.
    QWidget *certsTab;
    QGridLayout *gridLayout_7;
    // The fixed page indexes follow from the order its pages are added in; a new page must go
    // after the existing three or every later index moves.
    QStackedWidget *stackedWidget;
    QWidget *pageNA;
    QGridLayout *gridLayout_8;
    QLabel *labelCryptokiStatus;
    QWidget *pageWait;
    QGridLayout *gridLayout_10;
    QLabel *labelWait;
    QWidget *pageToken;
    QGridLayout *gridLayout_9;
    QWidget *certsWidget;
    QGridLayout *gridLayout_6;
    QGridLayout *gridLayout_3;
    QLabel *certNameLabel;
    QLabel *certIssuedByLabel;
    QLabel *certExpireDateLabel;
    QLabel *certRemoveLabel;
    QFrame *line_4;
    QWidget *certNameWidget;
    QVBoxLayout *verticalLayout;
    QWidget *certIssuedByWidget;
    QVBoxLayout *verticalLayout_2;
    QWidget *certExpireDateWidget;
    QVBoxLayout *verticalLayout_3;
    QWidget *certRemoveWidget;
    QVBoxLayout *verticalLayout_5;
    QSpacerItem *verticalSpacer;
    QSpacerItem *verticalSpacer_2;
    QSpacerItem *verticalSpacer_3;
    QSpacerItem *verticalSpacer_4;
    QHBoxLayout *horizontalLayout2;
    QLabel *label_10;
    QSpacerItem *horizontalSpacer;
    QLabel *import_cert_icon;
    QLabel *import_cert;

    // Key status.
    QWidget *tokenTab;
    QGridLayout *gridLayout_4;
    QVBoxLayout *verticalLayout_6;
    QHBoxLayout *horizontalLayout_2;
    QLabel *tokenStatus_icon;
    QLabel *label_info;
    QSpacerItem *horizontalSpacer_2;
    QLabel *tokenStatus_refresh_icon;
    QLabel *tokenStatus_refresh;
    QLabel *label_9;
    QFrame *line_6;
    QFormLayout *formLayout;
    QLabel *label_5;
    QLabel *label_6;
    QLabel *label_type;
    QLabel *label_title;
    QLabel *label_7;
    QFrame *line_7;
    QFormLayout *formLayout_2;
    QLabel *label_getinfo_status;
    QLabel *label_ret_status;
    QLabel *label_atr_title;
    QLabel *label_atr;
    QLabel *label_network_title;
    QLabel *label_network;
    QSpacerItem *verticalSpacer_5;

    // Advanced.
    QWidget *advancedTab;
    QWidget *widget;
    QVBoxLayout *verticalLayout_4;
    QGroupBox *groupBox;
    QWidget *verticalLayoutWidget_2;
    QVBoxLayout *verticalLayout_10;
    QCheckBox *SSLcheckBox;
    QHBoxLayout *PSWLayout;
    QLabel *label_2;
    QComboBox *PSWcomboBox;
    QSpacerItem *horizontalSpacer_3;
    QGroupBox *groupBox_2;
    QWidget *verticalLayoutWidget;
    QVBoxLayout *verticalLayout_8;
    QHBoxLayout *horizontalLayout_8;
    QCheckBox *useProxyCheckBox;
    QPushButton *proxyImportIEButton;
    QSpacerItem *horizontalSpacer_4;
    QHBoxLayout *horizontalLayout_9;
    QLabel *label_4;
    QLineEdit *proxyAddressLineEdit;
    QLabel *label_8;
    QLineEdit *proxyPortLineEdit;
    QGroupBox *groupBox_3;
    QWidget *horizontalLayoutWidget_5;
    QHBoxLayout *horizontalLayout_10;
    QComboBox *scremoveoptionComboBox;
    QSpacerItem *horizontalSpacer_5;
    QGroupBox *groupBox_4;
    QWidget *horizontalLayoutWidget;
    QHBoxLayout *horizontalLayout_4;
    QPushButton *stopDeviceButton;
    QLabel *SmartphoneTokenLabel;
    QSpacerItem *horizontalSpacer_7;
    QPushButton *pairButton;
    QGroupBox *groupBox_debug;
    QWidget *verticalLayoutWidget_3;
    QGridLayout *gridLayout_11;
    QCheckBox *VEXLORCPcheckBox;
    QLabel *label_11;
    QCheckBox *showAllPKCSCheckBox;
    QSpacerItem *verticalSpacer_6;

    QMenuBar *menuBar;
    QMenu *menuHelp;

    // Both public entry points take the window itself; everything else in the class is a plain
    // pointer member.
    void setupUi(QMainWindow *window);
    void retranslateUi(QMainWindow *window);

private:
    // One private builder per tab, declared in the order of the fixed tab indexes; being private,
    // they can be called only from this class's own members.
    void setupSolutions();
    void setupCertificates();
    void setupKeyStatus();
    void setupAdvanced();
};

namespace Ui {
// Adds nothing to the base: it only gives the same type the name Ui::DashboardWindow, so code may
// use either name.
class DashboardWindow : public Ui_DashboardWindow {};
}  // namespace Ui

#endif
