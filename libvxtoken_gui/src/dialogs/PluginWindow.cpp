/*
 * Builds the dialogs' shared window: an always-on-top, application-modal QDialog with the icon, a
 * text column, a content layout for extra widgets and a button row. The builder lays the window
 * out, and the dialog adds its own widgets before finishLayout fixes the size and centres it. OK,
 * Cancel, Escape, the window manager's close and the deadline timer all end through endWith.
 * endWith tells the linked dialog the value, or hides the window itself when the dialog is not
 * told.
 */
#include "dialogs/PluginWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <string.h>

#include <algorithm>
#include <utility>

#include "dialogs/BaseMacDialog.h"
#include "dialogs/DialogImages.h"
#include "dialogs/DialogLabels.h"
#include "vxtoken_gui/DialogNames.h"
#include "pwd/PswDelegate.h"
#include "pwd/PwdRules.h"
#include "threads/GuiLog.h"
#include "vxlogger.h"

namespace VEXLOR {

namespace {

// Geometry of the builder: the icon 20 from the left and top, the text
// column 104 from the left and 18 from the right, buttons of 100 x 32, 18
// from the bottom and 20 from the right, 8 apart.
constexpr int kMarginLeft = 20;
constexpr int kMarginTop = 20;
constexpr int kMarginRight = 18;
constexpr int kMarginBottom = 18;
constexpr int kIconSize = 64;
constexpr int kIconGap = 20;
constexpr int kTextTop = 4;  // the text starts 24 from the top
constexpr int kButtonWidth = 100;
constexpr int kButtonHeight = 32;
constexpr int kButtonGap = 8;
// Widest a word of the text may make the text column.
constexpr int kMaxWordWidth = 640;

}  // namespace

PluginWindow::PluginWindow()
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowStaysOnTopHint)
{
    setWindowModality(Qt::ApplicationModal);
    setSizeGripEnabled(false);
    // One single-shot precise timer is re-armed by checkDeadline until the steady-clock deadline
    // passes.
    deadlineTimer.setSingleShot(true);
    deadlineTimer.setTimerType(Qt::PreciseTimer);
    connect(&deadlineTimer, &QTimer::timeout, this, &PluginWindow::checkDeadline);
}

PluginWindow::~PluginWindow() = default;

PluginWindow *PluginWindow::create_text_SizeX_SizeY_Pd_OkButton_WindowTextH(const QString &title, const QString &text,
                                                                            int sizeX, int sizeY,
                                                                            std::shared_ptr<DialogLink> pd,
                                                                            bool okButton, int textHeight)
{
    dialog = std::move(pd);
    minWidth = sizeX;
    minHeight = sizeY;
    setWindowTitle(title);

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(kMarginLeft, kMarginTop, kMarginRight, kMarginBottom);
    root->setSpacing(12);

    auto *top = new QHBoxLayout;
    top->setSpacing(kIconGap);
    icon = new QLabel(this);
    icon->setObjectName(QString::fromLatin1(DialogNames::kIcon));
    icon->setTextFormat(Qt::PlainText);
    icon->setFixedSize(kIconSize, kIconSize);
    icon->setScaledContents(true);
    icon->setPixmap(makerIcon());
    top->addWidget(icon, 0, Qt::AlignTop);

    auto *column = new QVBoxLayout;
    column->setContentsMargins(0, kTextTop, 0, 0);
    column->setSpacing(8);
    this->text = makePlainLabel(text, this, DialogNames::kText);
    // With sizeX 400 the text column asks for at least 400 - 20 - 64 - 20 - 18 = 278 px.
    this->text->setMinimumWidth(sizeX - kMarginLeft - kIconSize - kIconGap - kMarginRight);
    fitLongestWord(this->text, kMaxWordWidth);
    // Empty text is hidden and gets no minimum height, so it takes no room.
    if (!text.isEmpty())
        this->text->setMinimumHeight(textHeight);
    this->text->setVisible(!text.isEmpty());
    column->addWidget(this->text);
    // Dialogs add their own fields and links to content, below the text.
    content = new QVBoxLayout;
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(6);
    column->addLayout(content);
    column->addStretch(1);
    top->addLayout(column, 1);
    root->addLayout(top, 1);

    buttonRow = new QHBoxLayout;
    buttonRow->setSpacing(kButtonGap);
    // The 84 px spacing lines the buttons up past the icon, and the stretch then pushes them
    // right, with OK last.
    buttonRow->addSpacing(kIconSize + kIconGap);
    buttonRow->addStretch(1);
    cancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    cancelButton->setObjectName(QString::fromLatin1(DialogNames::kCancelButton));
    cancelButton->setAutoDefault(false);
    this->okButton = new QPushButton(QStringLiteral("OK"), this);
    this->okButton->setObjectName(QString::fromLatin1(DialogNames::kOkButton));
    for (QPushButton *button : {cancelButton, this->okButton}) {
        button->setMinimumSize(kButtonWidth, kButtonHeight);
        buttonRow->addWidget(button);
    }
    // Without OK, nothing is default, so Return does not press a hidden button.
    if (okButton) {
        this->okButton->setAutoDefault(true);
        this->okButton->setDefault(true);
    } else {
        this->okButton->setAutoDefault(false);
        this->okButton->hide();
    }
    root->addLayout(buttonRow);

    connect(this->okButton, &QPushButton::clicked, this, &PluginWindow::onOkButton);
    connect(cancelButton, &QPushButton::clicked, this, &PluginWindow::onCancelButton);

    // Left edge of the text column, and the builder's offset from the bottom.
    XOffset = 104;
    // 39 is the builder's offset from the bottom.
    YOffset = 39;
    return this;
}

PluginWindow *PluginWindow::create_text_SizeX_SizeY_Pd_OkButton(const QString &title, const QString &text, int sizeX,
                                                                int sizeY, std::shared_ptr<DialogLink> pd,
                                                                bool okButton)
{
    return create_text_SizeX_SizeY_Pd_OkButton_WindowTextH(title, text, sizeX, sizeY, std::move(pd), okButton, 36);
}

void PluginWindow::setButtonRowWidget(QWidget *widget)
{
    // The row holds at most one extra widget; later calls, or calls before the builder ran, are
    // ignored.
    if (!buttonRow || buttonRowWidget)
        return;
    buttonRowWidget = widget;
    // After the indent that lines it up with the text column.
    buttonRow->insertWidget(1, widget, 0, Qt::AlignVCenter);
}

void PluginWindow::finishLayout()
{
    QLayout *root = layout();
    if (!root)
        return;
    // Activating first makes the minimum sizes below reflect the widgets just added.
    root->activate();
    const int width = std::max(minWidth, root->totalMinimumSize().width());
    // Wrapped labels need their height at the chosen width; without height-for-width the size hint
    // is used.
    int height = root->hasHeightForWidth() ? root->totalHeightForWidth(width) : root->totalSizeHint().height();
    // The result is never below the builder's sizeY.
    height = std::max({minHeight, height, root->totalMinimumSize().height()});
    setFixedSize(width, height);

    QPoint origin(0, 0);
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->geometry();
        // Centres on the primary screen; without a screen the window stays at (0, 0).
        origin = QPoint(area.x() + (area.width() - width) / 2, area.y() + (area.height() - height) / 2);
    }
    move(origin);
}

void PluginWindow::generate()
{
    if (!pswDelegate)
        return;
    // A nine-byte buffer for generatePwd; a false result is logged and nothing is shown.
    char code[9];
    if (!generatePwd(code, sizeof code)) {
        guiLog(VXLOGGER_NOTICE, "no access code generated\n");
        return;
    }
    pswDelegate->showGeneratedCode(code);
    // The code is wiped from the stack once the delegate has it.
    explicit_bzero(code, sizeof code);
}

void PluginWindow::onOkButton()
{
    // Ignores OK while it is hidden or disabled.
    if (!okButton || !okButton->isVisible() || !okButton->isEnabled())
        return;
    closeWindow(true);
}

void PluginWindow::onCancelButton() { closeWindow(false); }

void PluginWindow::enableOkButton(bool enable)
{
    if (okButton)
        okButton->setEnabled(enable);
}

// OK ends with 1, Cancel with 0; the deadline ends with -1.
void PluginWindow::closeWindow(bool ok) { endWith(ok ? 1 : 0); }

void PluginWindow::startDeadline(unsigned ms)
{
    // A new start replaces any running deadline; 0 means no limit and only stops the timer.
    deadlineTimer.stop();
    if (ms == 0)
        return;
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // The first check arms the timer for the time left.
    checkDeadline();
}

void PluginWindow::stopDeadline() { deadlineTimer.stop(); }

void PluginWindow::reject()
{
    // Escape, as the Cancel button.
    onCancelButton();
}

void PluginWindow::closeEvent(QCloseEvent *event)
{
    // Closed by the window manager: the user declined.
    if (isVisible())
        onCancelButton();
    event->accept();
}

void PluginWindow::endWith(int value)
{
    stopDeadline();
    // When there is no dialog link or with() gives false, the window hides itself so it does not
    // stay open.
    const bool told = dialog && dialog->with([value](BaseMacDialog &d) { d.windowEnded(value); });
    if (!told)
        hide();
}

void PluginWindow::checkDeadline()
{
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left > std::chrono::steady_clock::duration::zero()) {
        // Timers may fire early or late; the monotonic clock decides.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        // Each wait is capped at 24 h (86,400,000 ms, which fits in int), and a longer deadline
        // re-arms on the next check.
        deadlineTimer.start(static_cast<int>(std::min<long long>(ms, 24LL * 3600 * 1000)));
        return;
    }
    endWith(-1);
}

}  // namespace VEXLOR
