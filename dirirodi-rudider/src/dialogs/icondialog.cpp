/*
 * A dialog showing a 48 by 48 picture beside a rich text. OK accepts it. Activating a link in the
 * text opens that link through the desktop services and then accepts the dialog.
 */
#include "dialogs/icondialog.h"

#include "ui_icondialog.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QPixmap>
#include <QUrl>

IconDialog::IconDialog(const QString &title, const QIcon &icon, const QString &text, QWidget *parent) : QDialog(parent)
{
    // The form struct is local, but the widgets it creates belong to the dialog, so they outlive
    // this constructor.
    Ui::IconDialog form;
    form.setupUi(this);
    connect(form.okButton, &QPushButton::clicked, this, &QDialog::accept);
    connect(form.textLabel, &QLabel::linkActivated, this, &IconDialog::linkActivated);
    setWindowTitle(title);
    // A smaller picture is drawn at the full 48 x 48 as well.
    QPixmap picture = icon.pixmap(48, 48);
    // A null pixmap is left as it is. Only a picture of some other size is rescaled, keeping its
    // aspect ratio.
    if (!picture.isNull() && picture.size() != QSize(48, 48))
        picture = picture.scaled(48, 48, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    form.iconLabel->setPixmap(picture);
    form.textLabel->setText(text);
    resize(sizeHint());
}

void IconDialog::linkActivated(QString link)
{
    QDesktopServices::openUrl(QUrl(link));
    accept();
}
