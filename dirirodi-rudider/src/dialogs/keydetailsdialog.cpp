/*
 * Shows an RSA key pair read-only. Ui_RSAKeyDetailsDialog::setupUi builds a grid of five
 * title/value rows with the details helpers, then a row holding the Close button. retranslateUi
 * fills in the titles in the "RSAKeyDetailsDialog" translation context. The RsaKeyDetailsDialog
 * constructor runs setupUi first and then fills in the values: the id, modulus and exponent as
 * hexlify text in a fixed-pitch font. It also widens the modulus editor so each 48-column line
 * fits.
 */
#include "dialogs/keydetailsdialog.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QIcon>
#include <QStyle>

#include "dialogs/certdetailsdialog.h"
#include "dialogs/detailsrows.h"
#include "common/hexlify.h"

namespace {

// The same context string that retranslateUi passes directly, so all of the dialog's titles share
// one translation context.
const char kContext[] = "RSAKeyDetailsDialog";

QString boldTitle(const char *title) { return details::boldTitle(kContext, title); }
QString headingTitle(const char *title) { return details::headingTitle(kContext, title); }

}  // namespace

void Ui_RSAKeyDetailsDialog::setupUi(QDialog *RSAKeyDetailsDialog)
{
    // A name the caller already gave the dialog is kept. connectSlotsByName later matches slots to
    // the object names set here.
    if (RSAKeyDetailsDialog->objectName().isEmpty())
        RSAKeyDetailsDialog->setObjectName("RSAKeyDetailsDialog");
    RSAKeyDetailsDialog->resize(743, 535);
    RSAKeyDetailsDialog->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    RSAKeyDetailsDialog->setMinimumSize(0, 0);
    RSAKeyDetailsDialog->setWindowIcon(QIcon(":/Icons/images/vxicon.png"));
    verticalLayout = new QVBoxLayout(RSAKeyDetailsDialog);
    verticalLayout->setObjectName("verticalLayout");
    verticalLayout->setSpacing(10);
    gridLayout_2 = new QGridLayout();
    gridLayout_2->setObjectName("gridLayout_2");

    auto makeLabel = [&](const char *name) { return details::makeLabel(RSAKeyDetailsDialog, name); };
    auto makeValue = [&](const char *name, QSizePolicy::Policy h, QSizePolicy::Policy v) {
        return details::makeValue(RSAKeyDetailsDialog, name, h, v);
    };
    // Every title's text sits at the top left of its label. Rows 3 and up (modulus and exponent)
    // also align the title to the top of the grid cell, so it stays beside the first line of the
    // tall modulus editor instead of centring.
    auto addRow = [&](int row, QLabel *title, QWidget *value, Qt::Alignment valueAlignment) {
        title->setAlignment(Qt::AlignLeading | Qt::AlignLeft | Qt::AlignTop);
        details::addRow(gridLayout_2, row, 0, title, value,
                        {.title = (row >= 3) ? Qt::AlignTop : Qt::Alignment(), .value = valueAlignment});
    };

    label1_2 = makeLabel("label1_2");
    typeLabel = makeValue("typeLabel", QSizePolicy::Expanding, QSizePolicy::Preferred);
    label1 = makeLabel("label1");
    pkcs11IDLabel = makeValue("pkcs11IDLabel", QSizePolicy::Expanding, QSizePolicy::Preferred);
    label2 = makeLabel("label2");
    pkcs11Label = makeValue("pkcs11Label", QSizePolicy::Preferred, QSizePolicy::Preferred);
    label = makeLabel("label");
    // The heading labels are fixed at 25 pixels high, so the extra height goes to the modulus
    // editor and not to its title.
    label->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    label->setMinimumHeight(25);
    modulusLabel = new QTextEdit(RSAKeyDetailsDialog);
    modulusLabel->setObjectName("modulusLabel");
    modulusLabel->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
    modulusLabel->setMinimumSize(400, 350);
    modulusLabel->setFocusPolicy(Qt::StrongFocus);
    modulusLabel->setAcceptDrops(false);
    modulusLabel->setFrameShape(QFrame::NoFrame);
    modulusLabel->setFrameShadow(QFrame::Plain);
    modulusLabel->setLineWidth(1);
    modulusLabel->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    modulusLabel->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The editor sizes itself to its contents once, when it is first shown, and not on later
    // changes.
    modulusLabel->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContentsOnFirstShow);
    // Tab moves focus on instead of being typed. The editor is read-only anyway.
    modulusLabel->setTabChangesFocus(true);
    modulusLabel->setUndoRedoEnabled(false);
    // Lines wrap at 48 character columns, not at the widget's width, so the width set in the
    // constructor decides whether the lines fit.
    modulusLabel->setLineWrapMode(QTextEdit::FixedColumnWidth);
    modulusLabel->setLineWrapColumnOrWidth(48);
    // The hexadecimal groups hold few break opportunities; breaking
    // anywhere gives every line its 16 whole bytes.
    modulusLabel->setWordWrapMode(QTextOption::WrapAnywhere);
    modulusLabel->setReadOnly(true);
    modulusLabel->setAcceptRichText(false);
    // The modulus can be selected and copied, but it has no link interaction, unlike the value
    // labels.
    modulusLabel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label_12 = makeLabel("label_12");
    label_12->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    label_12->setMinimumHeight(25);
    exponentLabel = makeValue("exponentLabel", QSizePolicy::Expanding, QSizePolicy::Preferred);

    addRow(0, label1_2, typeLabel, Qt::Alignment());
    addRow(1, label1, pkcs11IDLabel, Qt::Alignment());
    addRow(2, label2, pkcs11Label, Qt::Alignment());
    addRow(3, label, modulusLabel, Qt::Alignment());
    addRow(4, label_12, exponentLabel, Qt::AlignTop);
    verticalLayout->addLayout(gridLayout_2);

    horizontalLayout_2 = new QHBoxLayout();
    horizontalLayout_2->setObjectName("horizontalLayout_2");
    horizontalSpacer = new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum);
    horizontalLayout_2->addItem(horizontalSpacer);
    OkButton = new QPushButton(RSAKeyDetailsDialog);
    OkButton->setObjectName("OkButton");
    horizontalLayout_2->addWidget(OkButton);
    verticalLayout->addLayout(horizontalLayout_2);
    // From the Close button, Tab moves to the modulus editor.
    QWidget::setTabOrder(OkButton, modulusLabel);

    // retranslateUi uses every label, so it can only run after all of them have been created
    // above.
    retranslateUi(RSAKeyDetailsDialog);
    QObject::connect(OkButton, &QPushButton::clicked, RSAKeyDetailsDialog, &QDialog::accept);
    // Connects any dialog slots named after these object names. Close is connected explicitly just
    // above.
    QMetaObject::connectSlotsByName(RSAKeyDetailsDialog);
}

void Ui_RSAKeyDetailsDialog::retranslateUi(QDialog *RSAKeyDetailsDialog)
{
    RSAKeyDetailsDialog->setWindowTitle(QCoreApplication::translate("RSAKeyDetailsDialog", "RSA Keypair Details"));
    label1_2->setText(headingTitle("Type"));
    label1->setText(boldTitle("PKCS#11 ID"));
    label2->setText(boldTitle("PKCS#11 Label"));
    label->setText(headingTitle("Modulus:"));
    label_12->setText(headingTitle("Exponent:"));
    OkButton->setText(QCoreApplication::translate("RSAKeyDetailsDialog", "Close"));
}

RsaKeyDetailsDialog::RsaKeyDetailsDialog(const QByteArray &id, const QString &label, const QByteArray &modulus,
                                         const QByteArray &exponent, QWidget *parent)
    : QDialog(parent)
{
    setupUi(this);
    // Clears the context-help button from the title bar.
    setWindowFlags(windowFlags() & ~Qt::WindowContextHelpButtonHint);
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Some platforms answer with their ordinary font; the 48-column lines
    // need equal widths.
    if (!QFontInfo(fixed).fixedPitch()) {
        fixed.setFamily("monospace");
        fixed.setStyleHint(QFont::TypeWriter);
    }
    pkcs11IDLabel->setFont(fixed);
    pkcs11IDLabel->setText(detailsValue(hexlify(id)));
    // The label is the key's, set by whoever stored the pair: shown as text.
    pkcs11Label->setText(detailsValue(label));
    typeLabel->setText(detailsValue(tr("RSA Keypair", "RSA Keypair info")));
    modulusLabel->setFont(fixed);
    // Wide enough for the 48 columns, or the lines would break earlier.
    const QFontMetrics metrics(fixed);
    // The pixel width of 48 zeros in the fixed font. For example, an 8-pixel advance gives 384.
    const int columns = metrics.horizontalAdvance(QString(48, QChar('0')));
    // The space around the text: the document margin and the frame on both sides, the width of a
    // vertical scroll bar, and 4 spare pixels. With a margin of 4, no frame and a 16-pixel scroll
    // bar this is 28, so 384 + 28 = 412 wins over 400.
    const int margins = 2 * int(modulusLabel->document()->documentMargin()) + 2 * modulusLabel->frameWidth() +
        modulusLabel->style()->pixelMetric(QStyle::PM_ScrollBarExtent) + 4;
    modulusLabel->setMinimumWidth(qMax(400, columns + margins));
    modulusLabel->setPlainText(hexlify(modulus));
    // The viewport stops filling its own background, so the frameless editor shows the dialog's
    // background.
    modulusLabel->viewport()->setAutoFillBackground(false);
    exponentLabel->setFont(fixed);
    exponentLabel->setText(detailsValue(hexlify(exponent)));
    // Runs after the texts and minimum widths are set, so the size hint already includes them.
    resize(sizeHint());
}
