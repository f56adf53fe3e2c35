// Named notifications of the storage application on the process's
// notification bus, and the coloured status messages. Posts are synchronous
// on the posting thread; status messages always go out from the main queue.
#ifndef TARVO_NOTIFICATION_H
#define TARVO_NOTIFICATION_H

#include "platform/notify.h"

#include <cstdint>
#include <optional>
#include <string>

// Colours travel by name; the windows map them onto their palette.
constexpr const char *TarvoColorSelectedTextBackground = "selectedTextBackgroundColor";
constexpr const char *TarvoColorControlHighlight = "controlHighlightColor";
constexpr const char *TarvoColorBlack = "blackColor";
constexpr const char *TarvoColorRed = "redColor";
constexpr const char *TarvoColorBlue = "blueColor";

constexpr const char *TarvorecvRateFieldColor = "TarvorecvRateFieldColor";
constexpr const char *TarvosendRateFieldColor = "TarvosendRateFieldColor";

// Names that cross the core, the operations and the windows.
constexpr const char *TarvoBusyProcess = "TarvoBusyProcess";
constexpr const char *TarvocleanupFilesView = "TarvocleanupFilesView";
constexpr const char *TarvocontextMenu = "TarvocontextMenu";
// The context-menu notification's user-info key for the object keys the
// chosen item acts on (a std::vector<TarvoObjectKey>), taken when the menu
// opened: the command needs no shared selection to find them.
constexpr const char *TarvoContextMenuKeysInfo = "selectedKeys";
constexpr const char *TarvoexpandItem = "TarvoexpandItem";
constexpr const char *TarvoexpandRightItem = "TarvoexpandRightItem";
constexpr const char *TarvoexpandFolderTreeItem = "TarvoexpandFolderTreeItem";
constexpr const char *TarvohistoryStatusMessage = "TarvohistoryStatusMessage";
constexpr const char *TarvorefreshAllViews = "TarvorefreshAllViews";
constexpr const char *TarvorefreshFileView = "TarvorefreshFileView";
constexpr const char *TarvorefreshTarvoViews = "TarvorefreshTarvoViews";
constexpr const char *TarvoreloadFileView = "TarvoreloadFileView";
constexpr const char *TarvoreloadHistory = "TarvoreloadHistory";
constexpr const char *TarvorightmostButtonClick = "TarvorightmostButtonClick";
constexpr const char *TarvoselectRightItem = "TarvoselectRightItem";
constexpr const char *TarvosetRightPanelRoot = "TarvosetRightPanelRoot";
constexpr const char *TarvostatusMessage = "TarvostatusMessage";
constexpr const char *TarvowillRemoveObject = "TarvowillRemoveObject";
constexpr const char *TarvoopenURLsForKey = "TarvoopenURLsForKey";

// The panes, the footer and the history window.
constexpr const char *TarvocancelProcess = "TarvocancelProcess";
constexpr const char *TarvoEmptyTrash = "TarvoEmptyTrash";
constexpr const char *TarvoShowFilesView = "TarvoShowFilesView";
constexpr const char *TarvosingleClick = "TarvosingleClick";
constexpr const char *TarvodoubleClick = "TarvodoubleClick";
constexpr const char *Tarvounselected = "Tarvounselected";
constexpr const char *TarvorefreshFolderTreeView = "TarvorefreshFolderTreeView";
constexpr const char *TarvorefreshViewFooter = "TarvorefreshViewFooter";
constexpr const char *TarvorefreshTime = "TarvorefreshTime";
constexpr const char *TarvoStartFooterProgressIndicator = "TarvoStartFooterProgressIndicator";
constexpr const char *TarvoStopFooterProgressIndicator = "TarvoStopFooterProgressIndicator";
constexpr const char *TarvorefreshLocalView = "TarvorefreshLocalView";
constexpr const char *TarvoreloadLocalView = "TarvoreloadLocalView";
constexpr const char *TarvolocalViewSelectItem = "TarvolocalViewSelectItem";
constexpr const char *TarvolocalViewEditItem = "TarvolocalViewEditItem";
constexpr const char *TarvolocalViewContextMenu = "TarvolocalViewContextMenu";
constexpr const char *TarvosetLocalRoot = "TarvosetLocalRoot";
constexpr const char *TarvomoveLocalRootUp = "TarvomoveLocalRootUp";
constexpr const char *TarvorefreshHistory = "TarvorefreshHistory";
constexpr const char *TarvohistoryContextMenu = "TarvohistoryContextMenu";
constexpr const char *TarvoHistoryInProcess = "TarvoHistoryInProcess";

class TarvoNotification {
public:
    // Each post does nothing for an empty name or an absent sender.
    // {"key": key}; no user info when the key is absent.
    static void postNotification_object_key(const std::string &name, const void *object, std::optional<int64_t> key);
    // {"color": colour}; no user info when the colour is absent or empty.
    static void postNotification_object_color(const std::string &name, const void *object, const std::string &color);
    // As the posts above, but from the main queue when called on another
    // thread: for notifications whose observers touch windows.
    static void postOnMainNotification_object_key(const std::string &name, const void *object,
                                                  std::optional<int64_t> key);

    // Registers handler for name from any sender; nothing for an absent
    // observer or an empty name.
    static void addObserver(const void *observer, const std::string &name, halvane::notify::Handler handler);
    static void removeObserver(const void *observer, const std::string &name);

    // The "key" of a notification as an object key; none without one.
    static std::optional<int64_t> keyForNotification(const halvane::notify::Notification &notification);
};

// A coloured status text. Posting never happens on the caller's thread:
// every message is queued to the main queue, so messages from any thread
// arrive there in the order they were queued. Observers receive the
// message as the notification's object (a `const TarvoColorString *`,
// valid while the observer runs); a post without object clears the text.
class TarvoColorString {
public:
    TarvoColorString() : color(TarvoColorBlack) {}
    // An absent text becomes empty; an absent or empty colour black.
    TarvoColorString(std::optional<std::string> text, std::optional<std::string> colour);
    static TarvoColorString initWitString_andColor(std::optional<std::string> text, std::optional<std::string> colour)
    {
        return TarvoColorString(std::move(text), std::move(colour));
    }

    // Posts this message as "TarvostatusMessage" (a copy travels).
    void post() const;
    static void postMessageString(std::optional<std::string> text);
    static void postMessageString_color(std::optional<std::string> text, std::optional<std::string> colour);
    static void postErrorString(std::optional<std::string> text);
    static void postHistoryMessage_color(std::optional<std::string> text, std::optional<std::string> colour);
    static void clearMessageString();

    bool operator==(const TarvoColorString &) const = default;

    std::string color;
    std::string string;
};

#endif
