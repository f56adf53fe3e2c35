/*
 * Builds the dashboard's main window widget tree in code. setupUi creates the actions, the central
 * grid and the tab widget, then runs the four tab builders in a fixed order, so the tabs end up as
 * solutions, certificates, key status and advanced at indices 0 to 3. It then adds the help menu,
 * calls retranslateUi to set every visible text, selects the first tab and the first certificate
 * page, and connects slots by object name. retranslateUi must run after the builders because it
 * touches every widget they create. Small helpers in the anonymous namespace keep labels, fonts,
 * frames and size policies consistent.
 */
#include "windows/mainwindowform.h"

#include <QCoreApplication>
#include <QIcon>
#include <QPixmap>

namespace {

// Size policies keep the widget's height-for-width flag and stretch 0.
void setPolicy(QWidget *w, QSizePolicy::Policy h, QSizePolicy::Policy v)
{
    // Starts from a fresh policy but copies the widget's current height-for-width flag, so only
    // the two directions and the stretch change.
    QSizePolicy policy(h, v);
    policy.setHorizontalStretch(0);
    policy.setVerticalStretch(0);
    policy.setHeightForWidth(w->sizePolicy().hasHeightForWidth());
    w->setSizePolicy(policy);
}

// Every other font attribute keeps QFont's defaults; only the family and the point size are set.
QFont family(const QString &name, int points)
{
    QFont font;
    font.setFamily(name);
    font.setPointSize(points);
    return font;
}

QFont points(int size)
{
    QFont font;
    font.setPointSize(size);
    return font;
}

// setBold runs first and setWeight then sets the exact value. With Qt 5 weights, 50 is normal and
// 75 is bold, so weighted(12, 75) gives a bold 12 pt heading and weighted(11, 50) a normal 11 pt
// one.
QFont weighted(int size, int weight)
{
    QFont font;
    font.setPointSize(size);
    font.setBold(weight > 50);
    font.setWeight(weight);
    return font;
}

// Style sheet text colours: blue for the link labels of the solutions tab, light grey for the
// plain rules between help links.
const char kBlueLink[] = "color: rgb(75,134,199);";
const char kGreyRule[] = "color: rgb(224, 224, 224);";

// Sunken horizontal line placed under each section heading.
QFrame *separator(QWidget *parent, const char *name)
{
    auto *frame = new QFrame(parent);
    frame->setObjectName(name);
    frame->setFrameShape(QFrame::HLine);
    frame->setFrameShadow(QFrame::Sunken);
    return frame;
}

// Flat line whose colour comes from kGreyRule; it separates the rows of the help link grid.
QFrame *rule(QWidget *parent, const char *name)
{
    auto *frame = new QFrame(parent);
    frame->setObjectName(name);
    frame->setStyleSheet(kGreyRule);
    frame->setFrameShadow(QFrame::Plain);
    frame->setFrameShape(QFrame::HLine);
    return frame;
}

// The label is parented, so Qt's object tree owns and deletes it. The object name matters for
// connectSlotsByName.
QLabel *makeLabel(QWidget *parent, const char *name)
{
    auto *l = new QLabel(parent);
    l->setObjectName(name);
    return l;
}

QLabel *picture(QWidget *parent, const char *name, const char *resource)
{
    auto *l = makeLabel(parent, name);
    // The resource name is appended to the images prefix, so "openvpn48.png" loads
    // ":/Icons/images/openvpn48.png"; a missing resource gives a null pixmap and an empty label.
    l->setPixmap(QPixmap(QString(":/Icons/images/") + resource));
    return l;
}

// A link label of the solutions tab: Segoe UI 12 in the blue link style.
QLabel *link(QWidget *parent, const char *name, bool external)
{
    auto *l = makeLabel(parent, name);
    l->setFont(family("Segoe UI", 12));
    l->setStyleSheet(kBlueLink);
    // With external links on, QLabel opens clicked addresses itself instead of emitting
    // linkActivated, so labels built with false pass action links such as "configure-..." on to
    // the window's dispatcher.
    l->setOpenExternalLinks(external);
    return l;
}

QAction *action(QMainWindow *window, const char *name)
{
    // Parented to the window; the actions get their texts only later, in retranslateUi.
    auto *a = new QAction(window);
    a->setObjectName(name);
    return a;
}

// Value labels on the key status tab let the user select and copy text with mouse or keyboard and
// follow links with the mouse.
const Qt::TextInteractionFlags kSelectable =
    Qt::LinksAccessibleByMouse | Qt::TextSelectableByKeyboard | Qt::TextSelectableByMouse;

}  // namespace

void Ui_DashboardWindow::setupUi(QMainWindow *window)
{
    // An existing object name is kept; only an unnamed window receives the default.
    if (window->objectName().isEmpty())
        window->setObjectName("DashboardWindow");
    // The fixed size policy keeps the window at 898 by 678; the menu bar geometry below uses the
    // same width.
    window->resize(898, 678);
    setPolicy(window, QSizePolicy::Fixed, QSizePolicy::Fixed);
    QIcon icon;
    icon.addFile(":/Icons/images/vxicon.png", QSize(), QIcon::Normal, QIcon::Off);
    window->setWindowIcon(icon);
    window->setUnifiedTitleAndToolBarOnMac(false);

    actionExit = action(window, "actionExit");
    actionRefresh = action(window, "actionRefresh");
    actionOpenCertificates = action(window, "actionOpenCertificates");
    actionOpenSolutions = action(window, "actionOpenSolutions");
    actionOpenTokenInfo = action(window, "actionOpenTokenInfo");
    actionOpenAdvanced = action(window, "actionOpenAdvanced");
    actionDashboard = action(window, "actionDashboard");
    actionContact_support = action(window, "actionContact_support");
    actionAbout = action(window, "actionAbout");
    actionCheck_for_updates = action(window, "actionCheck_for_updates");

    centralwidget = new QWidget(window);
    centralwidget->setObjectName("centralwidget");
    gridLayout = new QGridLayout(centralwidget);
    gridLayout->setObjectName("gridLayout");
    tabs = new QTabWidget(centralwidget);
    tabs->setObjectName("tabs");

    // The order of these calls decides the tab indices, because each builder appends its tab with
    // addTab.
    setupSolutions();
    setupCertificates();
    setupKeyStatus();
    setupAdvanced();

    // The tab widget sits in row 1 of the central grid; row 0 is left empty.
    gridLayout->addWidget(tabs, 1, 0, 1, 1);
    window->setCentralWidget(centralwidget);

    menuBar = new QMenuBar(window);
    menuBar->setObjectName("menuBar");
    menuBar->setGeometry(QRect(0, 0, 898, 21));
    // Right-to-left direction places the help menu at the right end of the bar and mirrors its
    // entries.
    menuBar->setLayoutDirection(Qt::RightToLeft);
    menuHelp = new QMenu(menuBar);
    menuHelp->setObjectName("menuHelp");
    menuHelp->setLayoutDirection(Qt::RightToLeft);
    window->setMenuBar(menuBar);
    // The help menu lists, in order, the product entry, the update check, the support request, a
    // separator and the about box.
    menuBar->addAction(menuHelp->menuAction());
    menuHelp->addAction(actionDashboard);
    menuHelp->addAction(actionCheck_for_updates);
    menuHelp->addAction(actionContact_support);
    menuHelp->addSeparator();
    menuHelp->addAction(actionAbout);

    // Runs after all tab builders, since it sets text on widgets that each of them creates.
    retranslateUi(window);

    tabs->setCurrentIndex(0);
    // Index 0 of the stacked widget is pageNA, the page asking the user to present the key.
    stackedWidget->setCurrentIndex(0);
    // Connects any slot on the window named on_<objectName>_<signal>, which is why the object
    // names set throughout must stay as they are.
    QMetaObject::connectSlotsByName(window);
}

void Ui_DashboardWindow::setupSolutions()
{
    // Created without a parent; addTab at the end of the builder reparents it into the tab widget.
    solutionsTab = new QWidget();
    solutionsTab->setObjectName("solutionsTab");
    gridLayout_2 = new QGridLayout(solutionsTab);
    gridLayout_2->setObjectName("gridLayout_2");
    verticalLayout_9 = new QVBoxLayout();
    verticalLayout_9->setSpacing(0);
    verticalLayout_9->setObjectName("verticalLayout_9");
    // SetMinimumSize keeps the layout from shrinking below the minimum size of its content.
    verticalLayout_9->setSizeConstraint(QLayout::SetMinimumSize);

    // Section heading: fixed height of at least 24 px and a filled background, so it reads as a
    // band above its separator.
    label = makeLabel(solutionsTab, "label");
    setPolicy(label, QSizePolicy::Expanding, QSizePolicy::Fixed);
    label->setMinimumSize(QSize(0, 24));
    label->setBaseSize(QSize(0, 0));
    label->setFont(points(10));
    label->setAutoFillBackground(true);
    label->setFrameShape(QFrame::NoFrame);
    label->setFrameShadow(QFrame::Plain);
    label->setScaledContents(false);
    verticalLayout_9->addWidget(label);
    line = separator(solutionsTab, "line");
    verticalLayout_9->addWidget(line);

    gridLayout_5 = new QGridLayout();
    gridLayout_5->setObjectName("gridLayout_5");
    gridLayout_5->setSizeConstraint(QLayout::SetMinimumSize);
    gridLayout_5->setHorizontalSpacing(12);
    gridLayout_5->setVerticalSpacing(0);
    // This pixmap shows until updateSolutions replaces the label's content with a linked picture.
    tarvo_icon = makeLabel(solutionsTab, "tarvo_icon");
    tarvo_icon->setMinimumSize(QSize(64, 0));
    QFont kerning;
    kerning.setKerning(true);
    tarvo_icon->setFont(kerning);
    tarvo_icon->setPixmap(QPixmap(":/Icons/images/storage64.png"));
    // The grid has rows 0 and 1 for the two applications, with columns 0 (icon), 1 (name) and 2
    // (status link); the 12 px horizontal spacing separates them.
    gridLayout_5->addWidget(tarvo_icon, 0, 0, 1, 1, Qt::AlignHCenter);
    label_3 = makeLabel(solutionsTab, "label_3");
    label_3->setMinimumSize(QSize(300, 0));
    label_3->setFont(family("Segoe UI", 14));
    gridLayout_5->addWidget(label_3, 0, 1, 1, 1);
    dirivuru_icon = picture(solutionsTab, "dirivuru_icon", "Vexlor64.png");
    gridLayout_5->addWidget(dirivuru_icon, 1, 0, 1, 1);
    // External links on: the status label opens guide addresses directly.
    tarvo_status = link(solutionsTab, "tarvo_status", true);
    setPolicy(tarvo_status, QSizePolicy::MinimumExpanding, QSizePolicy::Preferred);
    gridLayout_5->addWidget(tarvo_status, 0, 2, 1, 1);
    quillet_status = link(solutionsTab, "quillet_status", true);
    quillet_status->setEnabled(true);
    gridLayout_5->addWidget(quillet_status, 1, 2, 1, 1);
    label_13 = makeLabel(solutionsTab, "label_13");
    label_13->setMinimumSize(QSize(300, 0));
    label_13->setFont(family("Segoe UI", 14));
    gridLayout_5->addWidget(label_13, 1, 1, 1, 1);
    verticalLayout_9->addLayout(gridLayout_5);

    label_16 = makeLabel(solutionsTab, "label_16");
    setPolicy(label_16, QSizePolicy::Preferred, QSizePolicy::Fixed);
    label_16->setMinimumSize(QSize(0, 24));
    label_16->setFont(points(10));
    label_16->setAutoFillBackground(true);
    verticalLayout_9->addWidget(label_16);
    line_2 = separator(solutionsTab, "line_2");
    verticalLayout_9->addWidget(line_2);

    gridLayout_12 = new QGridLayout();
    gridLayout_12->setObjectName("gridLayout_12");
    gridLayout_12->setHorizontalSpacing(10);
    openvpn_icon = picture(solutionsTab, "openvpn_icon", "openvpn48.png");
    openvpn_icon->setMargin(5);
    gridLayout_12->addWidget(openvpn_icon, 0, 0, 1, 1);
    horizontalLayout_6 = new QHBoxLayout();
    horizontalLayout_6->setObjectName("horizontalLayout_6");
    opnevpn_name = makeLabel(solutionsTab, "opnevpn_name");
    opnevpn_name->setMinimumSize(QSize(150, 0));
    opnevpn_name->setFont(family("Segoe UI", 14));
    opnevpn_name->setMargin(5);
    horizontalLayout_6->addWidget(opnevpn_name);
    // External links off, because updateSolutions puts "configure-" or "setup-" links here that
    // must reach the dispatcher.
    openvpn_status = link(solutionsTab, "openvpn_status", false);
    horizontalLayout_6->addWidget(openvpn_status);
    // The expanding spacer pushes the name and the link to the left edge.
    horizontalSpacer_6 = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_6->addItem(horizontalSpacer_6);
    gridLayout_12->addLayout(horizontalLayout_6, 0, 1, 1, 1);
    verticalLayout_9->addLayout(gridLayout_12);

    label_23 = makeLabel(solutionsTab, "label_23");
    setPolicy(label_23, QSizePolicy::Preferred, QSizePolicy::Fixed);
    label_23->setMinimumSize(QSize(0, 24));
    label_23->setFont(points(10));
    label_23->setAutoFillBackground(true);
    verticalLayout_9->addWidget(label_23);
    line_9 = separator(solutionsTab, "line_9");
    verticalLayout_9->addWidget(line_9);

    // Two icon and link pairs per row, in columns 0 and 1 and in columns 2 and 3. Links sit in
    // rows 0, 2, 4 and 6, grey rules in rows 1, 3 and 5, and row 6 has only its left pair. Widgets
    // are added in no particular order; the row and column arguments alone decide placement.
    gridLayout_14 = new QGridLayout();
    gridLayout_14->setObjectName("gridLayout_14");
    gridLayout_14->setHorizontalSpacing(20);
    label_26 = picture(solutionsTab, "label_26", "thunderbird32.png");
    gridLayout_14->addWidget(label_26, 2, 0, 1, 1);
    fiefox_help = link(solutionsTab, "fiefox_help", true);
    setPolicy(fiefox_help, QSizePolicy::MinimumExpanding, QSizePolicy::Preferred);
    gridLayout_14->addWidget(fiefox_help, 0, 1, 1, 1);
    tb_help = link(solutionsTab, "tb_help", true);
    gridLayout_14->addWidget(tb_help, 2, 1, 1, 1);
    label_24 = picture(solutionsTab, "label_24", "firefox32.png");
    gridLayout_14->addWidget(label_24, 0, 0, 1, 1);
    label_31 = picture(solutionsTab, "label_31", "network32.png");
    gridLayout_14->addWidget(label_31, 0, 2, 1, 1);
    winlogon_help_icon = picture(solutionsTab, "winlogon_help_icon", "winapps32.png");
    gridLayout_14->addWidget(winlogon_help_icon, 2, 2, 1, 1);
    winlogon_help = link(solutionsTab, "winlogon_help", true);
    gridLayout_14->addWidget(winlogon_help, 2, 3, 1, 1);
    sharepoint_help_icon = picture(solutionsTab, "sharepoint_help_icon", "winapps32.png");
    gridLayout_14->addWidget(sharepoint_help_icon, 4, 2, 1, 1);
    juniper_help = link(solutionsTab, "juniper_help", true);
    setPolicy(juniper_help, QSizePolicy::MinimumExpanding, QSizePolicy::Preferred);
    gridLayout_14->addWidget(juniper_help, 0, 3, 1, 1);
    sharepoint_help = link(solutionsTab, "sharepoint_help", true);
    gridLayout_14->addWidget(sharepoint_help, 4, 3, 1, 1);
    line_8 = rule(solutionsTab, "line_8");
    gridLayout_14->addWidget(line_8, 1, 1, 1, 1);
    line_10 = rule(solutionsTab, "line_10");
    gridLayout_14->addWidget(line_10, 3, 1, 1, 1);
    line_13 = rule(solutionsTab, "line_13");
    gridLayout_14->addWidget(line_13, 1, 3, 1, 1);
    line_15 = rule(solutionsTab, "line_15");
    gridLayout_14->addWidget(line_15, 5, 3, 1, 1);
    line_11 = rule(solutionsTab, "line_11");
    gridLayout_14->addWidget(line_11, 5, 1, 1, 1);
    line_14 = rule(solutionsTab, "line_14");
    gridLayout_14->addWidget(line_14, 3, 3, 1, 1);
    openvpnhelpicon = picture(solutionsTab, "openvpnhelpicon", "openvpn32.png");
    gridLayout_14->addWidget(openvpnhelpicon, 4, 0, 1, 1);
    openvpn_help = link(solutionsTab, "openvpn_help", true);
    gridLayout_14->addWidget(openvpn_help, 4, 1, 1, 1);
    email_help_icon = picture(solutionsTab, "email_help_icon", "email32.png");
    gridLayout_14->addWidget(email_help_icon, 6, 0, 1, 1);
    email_help = link(solutionsTab, "email_help", true);
    gridLayout_14->addWidget(email_help, 6, 1, 1, 1);
    verticalLayout_9->addLayout(gridLayout_14);

    // The content goes to row 2 and the help button to row 0 at the right; row 1 stays empty.
    gridLayout_2->addLayout(verticalLayout_9, 2, 0, 1, 1);

    helpMenuButton = new QPushButton(solutionsTab);
    helpMenuButton->setObjectName("helpMenuButton");
    setPolicy(helpMenuButton, QSizePolicy::Minimum, QSizePolicy::Fixed);
    helpMenuButton->setMinimumSize(QSize(40, 0));
    // 16777215 is Qt's maximum widget size, so the height is uncapped while the width stops at
    // 100.
    helpMenuButton->setMaximumSize(QSize(100, 16777215));
    helpMenuButton->setLayoutDirection(Qt::LeftToRight);
    helpMenuButton->setFlat(false);
    gridLayout_2->addWidget(helpMenuButton, 0, 0, 1, 1, Qt::AlignRight);

    tabs->addTab(solutionsTab, QString());
}

void Ui_DashboardWindow::setupCertificates()
{
    // The stacked widget gets three pages in order: pageNA at 0, pageWait at 1 and pageToken at 2.
    // Code switching pages relies on these indices.
    certsTab = new QWidget();
    certsTab->setObjectName("certsTab");
    gridLayout_7 = new QGridLayout(certsTab);
    gridLayout_7->setSpacing(0);
    gridLayout_7->setObjectName("gridLayout_7");
    // Zero margins and spacing let the stacked widget fill the whole tab.
    gridLayout_7->setContentsMargins(0, 0, 0, 0);
    stackedWidget = new QStackedWidget(certsTab);
    stackedWidget->setObjectName("stackedWidget");

    pageNA = new QWidget();
    pageNA->setObjectName("pageNA");
    gridLayout_8 = new QGridLayout(pageNA);
    gridLayout_8->setObjectName("gridLayout_8");
    labelCryptokiStatus = makeLabel(pageNA, "labelCryptokiStatus");
    labelCryptokiStatus->setAlignment(Qt::AlignCenter);
    labelCryptokiStatus->setWordWrap(true);
    // The status message can be selected with the mouse, and any link in it reached by mouse or
    // keyboard.
    labelCryptokiStatus->setTextInteractionFlags(Qt::LinksAccessibleByKeyboard | Qt::LinksAccessibleByMouse |
                                                 Qt::TextSelectableByMouse);
    gridLayout_8->addWidget(labelCryptokiStatus, 0, 0, 1, 1);
    stackedWidget->addWidget(pageNA);

    pageWait = new QWidget();
    pageWait->setObjectName("pageWait");
    gridLayout_10 = new QGridLayout(pageWait);
    gridLayout_10->setObjectName("gridLayout_10");
    labelWait = makeLabel(pageWait, "labelWait");
    labelWait->setAlignment(Qt::AlignCenter);
    gridLayout_10->addWidget(labelWait, 0, 0, 1, 1);
    stackedWidget->addWidget(pageWait);

    pageToken = new QWidget();
    pageToken->setObjectName("pageToken");
    gridLayout_9 = new QGridLayout(pageToken);
    gridLayout_9->setObjectName("gridLayout_9");
    {
        // Reads the current margins first so the top and bottom keep their defaults, while left
        // and right become 5.
        int left, top, right, bottom;
        gridLayout_9->getContentsMargins(&left, &top, &right, &bottom);
        gridLayout_9->setContentsMargins(5, top, 5, bottom);
    }
    certsWidget = new QWidget(pageToken);
    certsWidget->setObjectName("certsWidget");
    gridLayout_6 = new QGridLayout(certsWidget);
    gridLayout_6->setObjectName("gridLayout_6");
    gridLayout_6->setHorizontalSpacing(5);
    gridLayout_6->setContentsMargins(5, 5, 5, 5);
    // The certificate table has headers in row 0, a separator spanning all 4 columns in row 1, one
    // column widget per field in row 2 and expanding spacers in row 3.
    gridLayout_3 = new QGridLayout();
    gridLayout_3->setObjectName("gridLayout_3");
    gridLayout_3->setHorizontalSpacing(20);
    gridLayout_3->setVerticalSpacing(5);
    certNameLabel = makeLabel(certsWidget, "certNameLabel");
    gridLayout_3->addWidget(certNameLabel, 0, 0, 1, 1);
    certIssuedByLabel = makeLabel(certsWidget, "certIssuedByLabel");
    gridLayout_3->addWidget(certIssuedByLabel, 0, 1, 1, 1);
    certExpireDateLabel = makeLabel(certsWidget, "certExpireDateLabel");
    certExpireDateLabel->setMaximumSize(QSize(150, 16777215));
    gridLayout_3->addWidget(certExpireDateLabel, 0, 2, 1, 1);
    certRemoveLabel = makeLabel(certsWidget, "certRemoveLabel");
    setPolicy(certRemoveLabel, QSizePolicy::Fixed, QSizePolicy::Preferred);
    certRemoveLabel->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignVCenter);
    certRemoveLabel->setMargin(0);
    gridLayout_3->addWidget(certRemoveLabel, 0, 3, 1, 1);
    line_4 = separator(certsWidget, "line_4");
    gridLayout_3->addWidget(line_4, 1, 0, 1, 4);

    // Takes the member pointers by reference so that it assigns the fields themselves; each call
    // puts an empty zero-margin vertical box at row 2 of the given column.
    auto column = [&](QWidget *&w, QVBoxLayout *&box, const char *name, const char *boxName, int col) {
        w = new QWidget(certsWidget);
        w->setObjectName(name);
        setPolicy(w, QSizePolicy::Preferred, QSizePolicy::Preferred);
        box = new QVBoxLayout(w);
        box->setObjectName(boxName);
        box->setContentsMargins(0, 0, 0, 0);
        gridLayout_3->addWidget(w, 2, col, 1, 1);
    };
    column(certNameWidget, verticalLayout, "certNameWidget", "verticalLayout", 0);
    column(certIssuedByWidget, verticalLayout_2, "certIssuedByWidget", "verticalLayout_2", 1);
    column(certExpireDateWidget, verticalLayout_3, "certExpireDateWidget", "verticalLayout_3", 2);
    // Built by hand rather than through column because it also forces left-to-right direction.
    certRemoveWidget = new QWidget(certsWidget);
    certRemoveWidget->setObjectName("certRemoveWidget");
    setPolicy(certRemoveWidget, QSizePolicy::Preferred, QSizePolicy::Preferred);
    certRemoveWidget->setLayoutDirection(Qt::LeftToRight);
    verticalLayout_5 = new QVBoxLayout(certRemoveWidget);
    verticalLayout_5->setObjectName("verticalLayout_5");
    verticalLayout_5->setContentsMargins(0, 0, 0, 0);
    gridLayout_3->addWidget(certRemoveWidget, 2, 3, 1, 1);
    // One 17 by 17 expanding spacer under each of the 4 columns pushes the column contents to the
    // top.
    verticalSpacer = new QSpacerItem(17, 17, QSizePolicy::Minimum, QSizePolicy::Expanding);
    gridLayout_3->addItem(verticalSpacer, 3, 0, 1, 1);
    verticalSpacer_2 = new QSpacerItem(17, 17, QSizePolicy::Minimum, QSizePolicy::Expanding);
    gridLayout_3->addItem(verticalSpacer_2, 3, 1, 1, 1);
    verticalSpacer_3 = new QSpacerItem(17, 17, QSizePolicy::Minimum, QSizePolicy::Expanding);
    gridLayout_3->addItem(verticalSpacer_3, 3, 2, 1, 1);
    verticalSpacer_4 = new QSpacerItem(17, 17, QSizePolicy::Minimum, QSizePolicy::Expanding);
    gridLayout_3->addItem(verticalSpacer_4, 3, 3, 1, 1);
    // The table goes into row 5 of gridLayout_6 and the title row into row 1; the rows between
    // them hold nothing.
    gridLayout_6->addLayout(gridLayout_3, 5, 0, 1, 1);

    horizontalLayout2 = new QHBoxLayout();
    horizontalLayout2->setSpacing(11);
    horizontalLayout2->setObjectName("horizontalLayout2");
    // 11 px margins on the top, right and bottom, none on the left, so the title lines up with the
    // table's left edge.
    horizontalLayout2->setContentsMargins(0, 11, 11, 11);
    label_10 = makeLabel(certsWidget, "label_10");
    horizontalLayout2->addWidget(label_10);
    horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout2->addItem(horizontalSpacer);
    import_cert_icon = picture(certsWidget, "import_cert_icon", "import_cert.png");
    horizontalLayout2->addWidget(import_cert_icon);
    import_cert = makeLabel(certsWidget, "import_cert");
    import_cert->setMargin(0);
    horizontalLayout2->addWidget(import_cert);
    gridLayout_6->addLayout(horizontalLayout2, 1, 0, 1, 1);

    // The certificates widget sits in cell (1, 1) of the token page's grid.
    gridLayout_9->addWidget(certsWidget, 1, 1, 1, 1);
    stackedWidget->addWidget(pageToken);
    gridLayout_7->addWidget(stackedWidget, 0, 0, 1, 1);

    tabs->addTab(certsTab, QString());
}

void Ui_DashboardWindow::setupKeyStatus()
{
    // From top to bottom: a status row with icon, message and refresh link, a general section with
    // its form, a technical section with its form, and a spacer.
    tokenTab = new QWidget();
    tokenTab->setObjectName("tokenTab");
    gridLayout_4 = new QGridLayout(tokenTab);
    gridLayout_4->setObjectName("gridLayout_4");
    verticalLayout_6 = new QVBoxLayout();
    verticalLayout_6->setObjectName("verticalLayout_6");

    horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setSpacing(11);
    horizontalLayout_2->setObjectName("horizontalLayout_2");
    tokenStatus_icon = picture(tokenTab, "tokenStatus_icon", "new.png");
    horizontalLayout_2->addWidget(tokenStatus_icon);
    label_info = makeLabel(tokenTab, "label_info");
    label_info->setMinimumSize(QSize(400, 60));
    label_info->setFont(points(12));
    label_info->setWordWrap(true);
    label_info->setOpenExternalLinks(true);
    // The status message can be selected, and its links open externally, as setOpenExternalLinks
    // above allows.
    label_info->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::TextSelectableByMouse);
    horizontalLayout_2->addWidget(label_info);
    horizontalSpacer_2 = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_2->addItem(horizontalSpacer_2);
    tokenStatus_refresh_icon = picture(tokenTab, "tokenStatus_refresh_icon", "refresh.png");
    horizontalLayout_2->addWidget(tokenStatus_refresh_icon);
    tokenStatus_refresh = makeLabel(tokenTab, "tokenStatus_refresh");
    tokenStatus_refresh->setFont(points(11));
    horizontalLayout_2->addWidget(tokenStatus_refresh);
    verticalLayout_6->addLayout(horizontalLayout_2);

    label_9 = makeLabel(tokenTab, "label_9");
    // Bold 12 pt heading, per weighted(12, 75).
    label_9->setFont(weighted(12, 75));
    verticalLayout_6->addWidget(label_9);
    line_6 = separator(tokenTab, "line_6");
    verticalLayout_6->addWidget(line_6);

    formLayout = new QFormLayout();
    formLayout->setObjectName("formLayout");
    formLayout->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    label_5 = makeLabel(tokenTab, "label_5");
    label_5->setFont(weighted(11, 50));
    // The general form starts at row 1, so row 0 stays empty. label_6 takes the field role beside
    // label_5, and the row 2 pair starts blank.
    formLayout->setWidget(1, QFormLayout::LabelRole, label_5);
    label_6 = makeLabel(tokenTab, "label_6");
    label_6->setFont(points(11));
    label_6->setTextInteractionFlags(kSelectable);
    formLayout->setWidget(1, QFormLayout::FieldRole, label_6);
    label_type = makeLabel(tokenTab, "label_type");
    label_type->setFont(points(11));
    label_type->setTextInteractionFlags(kSelectable);
    formLayout->setWidget(2, QFormLayout::LabelRole, label_type);
    label_title = makeLabel(tokenTab, "label_title");
    label_title->setFont(points(11));
    label_title->setTextInteractionFlags(kSelectable);
    formLayout->setWidget(2, QFormLayout::FieldRole, label_title);
    verticalLayout_6->addLayout(formLayout);

    label_7 = makeLabel(tokenTab, "label_7");
    label_7->setMinimumSize(QSize(0, 50));
    label_7->setFont(weighted(12, 75));
    label_7->setAlignment(Qt::AlignBottom | Qt::AlignLeading | Qt::AlignLeft);
    verticalLayout_6->addWidget(label_7);
    line_7 = separator(tokenTab, "line_7");
    verticalLayout_6->addWidget(line_7);

    formLayout_2 = new QFormLayout();
    formLayout_2->setObjectName("formLayout_2");
    formLayout_2->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    label_getinfo_status = makeLabel(tokenTab, "label_getinfo_status");
    label_getinfo_status->setFont(weighted(11, 50));
    // The technical form uses rows 0 to 2 for status, ATR and network; each value label starts
    // empty.
    formLayout_2->setWidget(0, QFormLayout::LabelRole, label_getinfo_status);
    label_ret_status = makeLabel(tokenTab, "label_ret_status");
    label_ret_status->setFont(points(11));
    label_ret_status->setTextInteractionFlags(kSelectable);
    formLayout_2->setWidget(0, QFormLayout::FieldRole, label_ret_status);
    label_atr_title = makeLabel(tokenTab, "label_atr_title");
    label_atr_title->setFont(points(11));
    formLayout_2->setWidget(1, QFormLayout::LabelRole, label_atr_title);
    label_atr = makeLabel(tokenTab, "label_atr");
    label_atr->setFont(points(11));
    label_atr->setTextInteractionFlags(kSelectable);
    formLayout_2->setWidget(1, QFormLayout::FieldRole, label_atr);
    label_network_title = makeLabel(tokenTab, "label_network_title");
    label_network_title->setFont(points(11));
    formLayout_2->setWidget(2, QFormLayout::LabelRole, label_network_title);
    label_network = makeLabel(tokenTab, "label_network");
    label_network->setFont(points(11));
    formLayout_2->setWidget(2, QFormLayout::FieldRole, label_network);
    verticalLayout_6->addLayout(formLayout_2);

    gridLayout_4->addLayout(verticalLayout_6, 0, 0, 1, 1);
    // The expanding spacer in row 1 keeps the content at the top of the tab.
    verticalSpacer_5 = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
    gridLayout_4->addItem(verticalSpacer_5, 1, 0, 1, 1);

    tabs->addTab(tokenTab, QString());
}

void Ui_DashboardWindow::setupAdvanced()
{
    advancedTab = new QWidget();
    advancedTab->setObjectName("advancedTab");
    // A fixed 851 by 595 box at (11, 11) with no layout on the tab itself, so it does not follow
    // the tab's size; the window's fixed size makes this hold.
    widget = new QWidget(advancedTab);
    widget->setObjectName("widget");
    widget->setGeometry(QRect(11, 11, 851, 595));
    verticalLayout_4 = new QVBoxLayout(widget);
    verticalLayout_4->setSpacing(8);
    verticalLayout_4->setObjectName("verticalLayout_4");
    verticalLayout_4->setContentsMargins(0, 4, 0, 0);

    groupBox = new QGroupBox(widget);
    groupBox->setObjectName("groupBox");
    groupBox->setMinimumSize(QSize(0, 100));
    verticalLayoutWidget_2 = new QWidget(groupBox);
    verticalLayoutWidget_2->setObjectName("verticalLayoutWidget_2");
    // Inside the group boxes, children are placed by geometry rather than by layout. Here 20 + 71
    // = 91 px fits within the box's 100 px minimum height.
    verticalLayoutWidget_2->setGeometry(QRect(0, 20, 561, 71));
    verticalLayout_10 = new QVBoxLayout(verticalLayoutWidget_2);
    verticalLayout_10->setObjectName("verticalLayout_10");
    verticalLayout_10->setContentsMargins(8, 8, 8, 8);
    SSLcheckBox = new QCheckBox(verticalLayoutWidget_2);
    SSLcheckBox->setObjectName("SSLcheckBox");
    verticalLayout_10->addWidget(SSLcheckBox);
    PSWLayout = new QHBoxLayout();
    PSWLayout->setObjectName("PSWLayout");
    label_2 = makeLabel(verticalLayoutWidget_2, "label_2");
    PSWLayout->addWidget(label_2);
    PSWcomboBox = new QComboBox(verticalLayoutWidget_2);
    PSWcomboBox->setObjectName("PSWcomboBox");
    PSWcomboBox->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    PSWLayout->addWidget(PSWcomboBox);
    horizontalSpacer_3 = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    PSWLayout->addItem(horizontalSpacer_3);
    verticalLayout_10->addLayout(PSWLayout);
    verticalLayout_4->addWidget(groupBox);

    groupBox_2 = new QGroupBox(widget);
    groupBox_2->setObjectName("groupBox_2");
    setPolicy(groupBox_2, QSizePolicy::Preferred, QSizePolicy::Preferred);
    groupBox_2->setMinimumSize(QSize(0, 110));
    verticalLayoutWidget = new QWidget(groupBox_2);
    verticalLayoutWidget->setObjectName("verticalLayoutWidget");
    // 10 + 88 = 98 px fits within the 110 px minimum height of this box.
    verticalLayoutWidget->setGeometry(QRect(0, 10, 561, 88));
    verticalLayout_8 = new QVBoxLayout(verticalLayoutWidget);
    verticalLayout_8->setSpacing(9);
    verticalLayout_8->setObjectName("verticalLayout_8");
    verticalLayout_8->setSizeConstraint(QLayout::SetMinimumSize);
    verticalLayout_8->setContentsMargins(8, 8, 8, 8);
    horizontalLayout_8 = new QHBoxLayout();
    horizontalLayout_8->setObjectName("horizontalLayout_8");
    useProxyCheckBox = new QCheckBox(verticalLayoutWidget);
    useProxyCheckBox->setObjectName("useProxyCheckBox");
    setPolicy(useProxyCheckBox, QSizePolicy::Preferred, QSizePolicy::Fixed);
    horizontalLayout_8->addWidget(useProxyCheckBox);
    proxyImportIEButton = new QPushButton(verticalLayoutWidget);
    proxyImportIEButton->setObjectName("proxyImportIEButton");
    setPolicy(proxyImportIEButton, QSizePolicy::MinimumExpanding, QSizePolicy::Fixed);
    horizontalLayout_8->addWidget(proxyImportIEButton);
    horizontalSpacer_4 = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_8->addItem(horizontalSpacer_4);
    verticalLayout_8->addLayout(horizontalLayout_8);
    horizontalLayout_9 = new QHBoxLayout();
    horizontalLayout_9->setObjectName("horizontalLayout_9");
    label_4 = makeLabel(verticalLayoutWidget, "label_4");
    horizontalLayout_9->addWidget(label_4);
    proxyAddressLineEdit = new QLineEdit(verticalLayoutWidget);
    proxyAddressLineEdit->setObjectName("proxyAddressLineEdit");
    // The proxy fields start disabled; only the checkbox above is active at first.
    proxyAddressLineEdit->setEnabled(false);
    horizontalLayout_9->addWidget(proxyAddressLineEdit);
    label_8 = makeLabel(verticalLayoutWidget, "label_8");
    horizontalLayout_9->addWidget(label_8);
    proxyPortLineEdit = new QLineEdit(verticalLayoutWidget);
    proxyPortLineEdit->setObjectName("proxyPortLineEdit");
    proxyPortLineEdit->setEnabled(false);
    horizontalLayout_9->addWidget(proxyPortLineEdit);
    verticalLayout_8->addLayout(horizontalLayout_9);
    verticalLayout_4->addWidget(groupBox_2);

    groupBox_3 = new QGroupBox(widget);
    groupBox_3->setObjectName("groupBox_3");
    groupBox_3->setMinimumSize(QSize(0, 80));
    horizontalLayoutWidget_5 = new QWidget(groupBox_3);
    horizontalLayoutWidget_5->setObjectName("horizontalLayoutWidget_5");
    // 20 + 51 = 71 px fits within the 80 px minimum height.
    horizontalLayoutWidget_5->setGeometry(QRect(0, 20, 561, 51));
    horizontalLayout_10 = new QHBoxLayout(horizontalLayoutWidget_5);
    horizontalLayout_10->setObjectName("horizontalLayout_10");
    horizontalLayout_10->setContentsMargins(8, 8, 8, 8);
    scremoveoptionComboBox = new QComboBox(horizontalLayoutWidget_5);
    scremoveoptionComboBox->setObjectName("scremoveoptionComboBox");
    scremoveoptionComboBox->setMinimumSize(QSize(200, 0));
    horizontalLayout_10->addWidget(scremoveoptionComboBox);
    // The 622 px expanding spacer keeps the removal combo box at its 200 px minimum width on the
    // left.
    horizontalSpacer_5 = new QSpacerItem(622, 10, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_10->addItem(horizontalSpacer_5);
    verticalLayout_4->addWidget(groupBox_3);

    groupBox_4 = new QGroupBox(widget);
    groupBox_4->setObjectName("groupBox_4");
    setPolicy(groupBox_4, QSizePolicy::Preferred, QSizePolicy::Preferred);
    groupBox_4->setMinimumSize(QSize(0, 120));
    horizontalLayoutWidget = new QWidget(groupBox_4);
    horizontalLayoutWidget->setObjectName("horizontalLayoutWidget");
    // The button row spans 70 to 111 px, within the 120 px minimum, and sits below the pairing
    // button, which covers 20 to 60 px.
    horizontalLayoutWidget->setGeometry(QRect(10, 70, 551, 41));
    horizontalLayout_4 = new QHBoxLayout(horizontalLayoutWidget);
    horizontalLayout_4->setObjectName("horizontalLayout_4");
    horizontalLayout_4->setContentsMargins(0, 0, 0, 0);
    stopDeviceButton = new QPushButton(horizontalLayoutWidget);
    stopDeviceButton->setObjectName("stopDeviceButton");
    setPolicy(stopDeviceButton, QSizePolicy::Minimum, QSizePolicy::Fixed);
    stopDeviceButton->setMinimumSize(QSize(150, 28));
    horizontalLayout_4->addWidget(stopDeviceButton);
    SmartphoneTokenLabel = makeLabel(horizontalLayoutWidget, "SmartphoneTokenLabel");
    SmartphoneTokenLabel->setMinimumSize(QSize(250, 0));
    horizontalLayout_4->addWidget(SmartphoneTokenLabel);
    horizontalSpacer_7 = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_4->addItem(horizontalSpacer_7);
    pairButton = new QPushButton(groupBox_4);
    pairButton->setObjectName("pairButton");
    pairButton->setGeometry(QRect(10, 20, 180, 40));
    // These calls set the stacking order of the two overlaid children, leaving the button row
    // topmost; their rectangles do not overlap.
    pairButton->raise();
    horizontalLayoutWidget->raise();
    verticalLayout_4->addWidget(groupBox_4);

    groupBox_debug = new QGroupBox(widget);
    groupBox_debug->setObjectName("groupBox_debug");
    groupBox_debug->setMinimumSize(QSize(0, 80));
    verticalLayoutWidget_3 = new QWidget(groupBox_debug);
    verticalLayoutWidget_3->setObjectName("verticalLayoutWidget_3");
    // 10 + 56 = 66 px fits within the 80 px minimum height.
    verticalLayoutWidget_3->setGeometry(QRect(10, 10, 551, 56));
    gridLayout_11 = new QGridLayout(verticalLayoutWidget_3);
    gridLayout_11->setObjectName("gridLayout_11");
    gridLayout_11->setContentsMargins(8, 8, 8, 8);
    VEXLORCPcheckBox = new QCheckBox(verticalLayoutWidget_3);
    VEXLORCPcheckBox->setObjectName("VEXLORCPcheckBox");
    setPolicy(VEXLORCPcheckBox, QSizePolicy::Preferred, QSizePolicy::Preferred);
    gridLayout_11->addWidget(VEXLORCPcheckBox, 0, 0, 1, 1);
    label_11 = makeLabel(verticalLayoutWidget_3, "label_11");
    // The reboot warning sits beside the credential provider checkbox in row 0; the PKCS option
    // takes row 1 alone.
    label_11->setScaledContents(false);
    gridLayout_11->addWidget(label_11, 0, 1, 1, 1);
    showAllPKCSCheckBox = new QCheckBox(verticalLayoutWidget_3);
    showAllPKCSCheckBox->setObjectName("showAllPKCSCheckBox");
    gridLayout_11->addWidget(showAllPKCSCheckBox, 1, 0, 1, 1);
    verticalLayout_4->addWidget(groupBox_debug);

    verticalSpacer_6 = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
    verticalLayout_4->addItem(verticalSpacer_6);

    tabs->addTab(advancedTab, QString());
}

void Ui_DashboardWindow::retranslateUi(QMainWindow *window)
{
    // Same context as the appMessage and windowMessage helpers but with no disambiguation, so a
    // text such as "Refresh" here is a separate translation entry from one carrying a comment.
    auto tr = [](const char *text) { return QCoreApplication::translate("DashboardWindow", text, nullptr); };
    window->setWindowTitle(tr("Vexlor Dashboard"));
    actionExit->setText(tr("Exit"));
    actionRefresh->setText(tr("Refresh"));
    actionOpenCertificates->setText(tr("Certificates"));
    actionOpenCertificates->setToolTip(tr("Security Certificates"));
    actionOpenSolutions->setText(tr("Solutions"));
    actionOpenSolutions->setToolTip(tr("Vexlor Solutions"));
    actionOpenTokenInfo->setText(tr("Key Status"));
    actionOpenTokenInfo->setToolTip(tr("Get information about current token "));
    actionOpenAdvanced->setText(tr("Advanced"));
    actionDashboard->setText(tr("Halvane"));
    actionContact_support->setText(tr("Contact support..."));
    actionAbout->setText(tr("About"));
    actionCheck_for_updates->setText(tr("Check for updates"));

    label->setText(tr("Secure by Vexlor"));
    tarvo_icon->setToolTip(tr("Launch Tarvo"));
    tarvo_icon->setText(QString());
    label_3->setText(tr("Tarvo Storage"));
    dirivuru_icon->setText(QString());
    // Placeholder text; updateSolutions later replaces it with a link.
    tarvo_status->setText(tr("User Guide"));
    quillet_status->setText(tr("User Guide"));
    label_13->setText(tr("Quillet"));
    label_16->setText(tr("Secure with Vexlor"));
    openvpn_icon->setText(QString());
    opnevpn_name->setText(tr("OpenVPN "));
    // Placeholder; updateSolutions replaces it with a link that depends on whether the VPN client
    // is installed.
    openvpn_status->setText(tr("Add a connection..."));
    label_23->setText(tr("How to Secure"));
    label_26->setText(QString());
    fiefox_help->setText(tr("Firefox"));
    tb_help->setText(tr("Thunderbird"));
    label_24->setText(QString());
    label_31->setText(QString());
    winlogon_help_icon->setText(QString());
    winlogon_help->setText(tr("Windows Logon"));
    sharepoint_help_icon->setText(QString());
    juniper_help->setText(tr("Juniper VPN"));
    sharepoint_help->setText(tr("SharePoint"));
    openvpnhelpicon->setText(QString());
    openvpn_help->setText(tr("OpenVPN"));
    email_help_icon->setText(QString());
    email_help->setText(tr("Outlook and OWA"));
    helpMenuButton->setText(tr("Help"));
    // indexOf looks up each tab, so its title stays correct even if the order of the builders
    // changes.
    tabs->setTabText(tabs->indexOf(solutionsTab), tr("Vexlor Solutions"));

    labelCryptokiStatus->setText(tr("Please present Tessivo to access the available security certificates."));
    labelWait->setText(tr("Please wait while the certificate information is being obtained."));
    // The header labels are rich text; the inline span gives them 11 pt at weight 600.
    certNameLabel->setText(tr("<span style=\" font-size:11pt; font-weight:600;\">Certificate Name</span>"));
    certIssuedByLabel->setText(tr("<span style=\" font-size:11pt; font-weight:600;\">Issued By</span>"));
    certExpireDateLabel->setText(tr("<span style=\" font-size:11pt; font-weight:600;\">Expire Date</span>"));
    certRemoveLabel->setText(tr("<span style=\" font-size:11pt; font-weight:600;\">Delete </span>"));
    label_10->setText(tr("<span style=\" font-size:14pt; font-weight:600;\">Available Certificates</span>"));
    import_cert_icon->setText(QString());
    import_cert->setText(tr("<span style=\" font-size:11pt;\">Import a new certificate</span> "));
    tabs->setTabText(tabs->indexOf(certsTab), tr("Certificates"));

    tokenStatus_icon->setText(QString());
    // Shown until the key status is filled in.
    label_info->setText(tr("Gathering status data - please wait."));
    tokenStatus_refresh_icon->setText(QString());
    tokenStatus_refresh->setText(tr("Refresh"));
    label_9->setText(tr("General Information:"));
    label_5->setText(tr("Key Type"));
    label_6->setText(tr("Key Name"));
    label_type->setText(QString());
    label_title->setText(QString());
    label_7->setText(tr("Internal Technical Information:"));
    label_getinfo_status->setText(tr("GetInfo Status:"));
    label_ret_status->setText(QString());
    label_atr_title->setText(tr("Smartcard ATR:"));
    label_atr->setText(QString());
    label_network_title->setText(tr("Network:"));
    label_network->setText(QString());
    tabs->setTabText(tabs->indexOf(tokenTab), tr("Key Status"));

    groupBox->setTitle(tr("Configuration"));
    SSLcheckBox->setText(tr("Enable SSL encryption"));
    label_2->setText(tr("Simple access codes:"));
    groupBox_2->setTitle(tr("Proxy"));
    useProxyCheckBox->setText(tr("Use proxy to connect Vexlor services"));
    proxyImportIEButton->setText(tr("Import from IE"));
    label_4->setText(tr("Address:"));
    label_8->setText(tr("Port:"));
    groupBox_3->setTitle(tr("Smartcard removal behavior"));
    groupBox_4->setTitle(tr("Tessivo for Mobile"));
    stopDeviceButton->setText(tr("Stop Pairing"));
    SmartphoneTokenLabel->setText(QString());
    pairButton->setText(tr("Begin Pairing..."));
    // The debug group box has an empty title.
    groupBox_debug->setTitle(QString());
    VEXLORCPcheckBox->setText(tr("Vexlor credential provider"));
    label_11->setText(tr("WARNING: This setting will apply only after reboot"));
    showAllPKCSCheckBox->setText(tr("Show all PKCS containers"));
    tabs->setTabText(tabs->indexOf(advancedTab), tr("Advanced"));

    // Title of the help menu that setupUi placed on the menu bar.
    menuHelp->setTitle(tr("Help"));
}
