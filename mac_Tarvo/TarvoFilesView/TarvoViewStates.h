// View states of the main window (key wait, files, files with one or both
// drawers), the table of allowed changes, and the window frame of each
// state computed from the settings and the screen. Frames are kept with
// the origin at the bottom left of the screen, y growing upwards, and are
// turned into window geometry in one place.
#ifndef TARVO_VIEW_STATES_H
#define TARVO_VIEW_STATES_H

#include <QRect>

#include <array>
#include <cstdint>
#include <string>

// View states.
enum : int32_t {
    TarvoViewNone = 0,
    TarvoViewKeyWait = 1,
    TarvoViewFiles = 2,
    TarvoViewFilesTree = 3,
    TarvoViewFilesNetwork = 4,
    TarvoViewFilesBoth = 5,
    TarvoViewError = 6,
};
// Actions.
enum : int32_t {
    TarvoActionNone = 0,
    TarvoActionShowKeyWait = 1,
    TarvoActionShowFiles = 2,
    TarvoActionOpenTree = 3,
    TarvoActionOpenNetwork = 4,
    TarvoActionCloseTree = 5,
    TarvoActionCloseNetwork = 6,
};

// Seven rows (state 0-6) of nine entries (action 0-6, two never read).
extern const int32_t TarvonextState[7][9];
// The table entry; out-of-range states or actions give the error state.
int32_t TarvoNextViewState(int32_t state, int32_t action);
bool TarvoHasRightDrawerFor(int32_t state);
bool TarvoHasNetworkDrawerFor(int32_t state);

struct TarvoFrame {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const TarvoFrame &) const = default;
};

// What the frame table is computed from.
struct TarvoLayoutSettings {
    int32_t defaulWindowWidth = 1100;
    int32_t defaulWindowHeight = 700;
    int32_t drawerFolderTreeViewMinSize = 50;
    int32_t drawerFolderTreeViewSize = 230;
    int32_t drawerNetworkOperationsSize = 150;
};

// The frames by state and the drawer sizes.
class TarvoFrameTable {
public:
    // Frame of the key-wait view.
    static constexpr double kKeyWaitWidth = 604;
    static constexpr double kKeyWaitHeight = 410;

    // Everything from the settings and the visible frame of the screen.
    void setViewDefaults(const TarvoLayoutSettings &settings, const TarvoFrame &screen);
    // Frame 3 from frame 2 (the tree drawer on the right).
    void setRightDrawerSize();
    // Frame 4 from 2 or frame 5 from 3 (the network drawer below); other states do nothing.
    void setNetworkDrawerSizeFor(int32_t state);

    std::array<TarvoFrame, 9> mainFrame{};
    float rightDrawerMinSize = 0;
    float bottomDrawerMinSize = 0;
    float rightDrawerSize = 0;
    float networkDrawerSize = 0;
    TarvoFrame screen;
};

// The visible frame of a screen in bottom-left coordinates, from the Qt
// geometry of its available area and the height of the primary screen.
TarvoFrame TarvoFrameFromScreen(const QRect &available, int primaryHeight);
// Window geometry (top-left origin) for a frame; the drawers that are open
// widen (tree) or lengthen (network) the window, since they lie outside the frame.
QRect TarvoGeometryForFrame(const TarvoFrame &frame, int primaryHeight, double rightDrawer = 0,
                            double bottomDrawer = 0);
// The frame of a window geometry (drawers already taken off).
TarvoFrame TarvoFrameFromGeometry(const QRect &geometry, int primaryHeight);

#endif
