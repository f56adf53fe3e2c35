// Shows files in the desktop's file manager (its folder opened with the
// files selected) through the session bus's org.freedesktop.FileManager1.
// Without that service the folder that holds the first file is opened. A
// file itself is never opened, so nothing it contains can run.
#ifndef HALVANE_GUIKIT_REVEAL_H
#define HALVANE_GUIKIT_REVEAL_H

#include <QStringList>
#include <QUrl>

#include <functional>

namespace halvane::gui {

enum class RevealResult { ShownByFileManager, OpenedFolder, Failed };

// opener opens a folder URL (QDesktopServices::openUrl by default; tests
// give their own).
RevealResult revealInFileManager(const QStringList &paths, const std::function<bool(const QUrl &)> &opener = {});

}  // namespace halvane::gui

#endif
