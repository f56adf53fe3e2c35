// The images of the dialogs, drawn by the library itself: the maker's icon
// (48 x 48, shown at 64 x 64 at the top left of every dialog), and the check
// mark and cross (16 x 16) beside the new-code fields. Main thread only.
#ifndef VXTOKEN_GUI_DIALOGS_DIALOGIMAGES_H
#define VXTOKEN_GUI_DIALOGS_DIALOGIMAGES_H

#include <QPixmap>

namespace VEXLOR {

QPixmap makerIcon();
QPixmap checkMarkImage();
QPixmap crossImage();

}  // namespace VEXLOR

#endif
