// The titles of the buttons in the status cells of the storage pane and of
// the network operations table. A button reports its title when clicked and
// the command dispatch recognises the command by that title alone, so the
// cells, the table and the dispatch all take the titles from here.
#ifndef TARVO_STATUS_BUTTON_TITLES_H
#define TARVO_STATUS_BUTTON_TITLES_H

namespace TarvoStatusButtonTitle {

inline constexpr char kCancel[] = "Cancel";          // an object in process
inline constexpr char kResume[] = "Resume";          // an unfinished operation
inline constexpr char kPutBack[] = "PutBack";        // an object in the trash
inline constexpr char kUploaded[] = "Uploaded";      // a file uploaded from a local file
inline constexpr char kDownloaded[] = "Downloaded";  // a file downloaded into a local file
inline constexpr char kFinder[] = "Finder";          // a file found on the local disk

}  // namespace TarvoStatusButtonTitle

#endif
