/*
 * Implements the view-state transition table and its lookup, the drawer tests per state, and the
 * frame table that sizes the main window for each state. setViewDefaults fills frames 0–2 from the
 * settings and the screen, then derives frame 3 from 2 and frames 4 and 5 from 2 and 3. Frame 3
 * must therefore exist before frame 5 is computed. Those derivations may also shrink the stored
 * drawer sizes. The conversions flip y between bottom-left frames and Qt's top-left geometry.
 */
#include "TarvoViewStates.h"

#include <cmath>

namespace {
// Short alias so the table's rows line up.
constexpr int32_t E = TarvoViewError;
}

// clang-format off
const int32_t TarvonextState[7][9] = {
    //   0  1  2  3  4  5  6
    {0, 1, 2, E, E, E, E, 0, 0},  // 0 nothing yet
    {1, 1, 2, E, E, E, E, 0, 0},  // 1 key wait
    {2, 1, 2, 3, 4, E, E, 0, 0},  // 2 files
    {3, 1, E, 3, 5, 2, E, 0, 0},  // 3 files + tree
    {4, 1, E, 5, 4, E, 2, 0, 0},  // 4 files + network
    {5, 1, E, 5, 5, 4, 3, 0, 0},  // 5 files + both
    {E, E, E, E, E, E, E, 0, 0},  // 6 error
};
// clang-format on

int32_t TarvoNextViewState(int32_t state, int32_t action)
{
    // Columns 7 and 8 are never reached. Examples: (2, 3) gives 3, files plus tree; (3, 2) gives
    // the error state; (5, 5) gives 4, closing the tree from both.
    if (state < 0 || state > 6 || action < 0 || action > 6)
        return TarvoViewError;
    return TarvonextState[state][action];
}

bool TarvoHasRightDrawerFor(int32_t state) { return state == TarvoViewFilesTree || state == TarvoViewFilesBoth; }

bool TarvoHasNetworkDrawerFor(int32_t state) { return state == TarvoViewFilesNetwork || state == TarvoViewFilesBoth; }

void TarvoFrameTable::setViewDefaults(const TarvoLayoutSettings &settings, const TarvoFrame &s)
{
    screen = s;
    bottomDrawerMinSize = float(settings.drawerNetworkOperationsSize);
    rightDrawerMinSize = float(settings.drawerFolderTreeViewMinSize);
    rightDrawerSize = float(settings.drawerFolderTreeViewSize);
    networkDrawerSize = float(settings.drawerNetworkOperationsSize);
    float W = float(settings.defaulWindowWidth);
    float H = float(settings.defaulWindowHeight);

    // The window is clamped to 75 % of the screen's width and 97 % of its height. Example: on a
    // 1280×800 screen W becomes 960 and H stays 700.
    if (0.75 * s.width < W)
        W = float(0.75 * s.width);
    if (0.97 * s.height < H)
        H = float(0.97 * s.height);
    if (rightDrawerSize > W)
        rightDrawerSize = W;
    if (networkDrawerSize > H)
        networkDrawerSize = H;

    mainFrame = {};
    mainFrame[0] = s;
    // Example with screen {0, 0, 1280, 800}: x = (1280 − 604) / 2 = 338 and y = 800 − 410 − 195 =
    // 195.
    mainFrame[1] = {(float(s.width - s.x) - kKeyWaitWidth) * 0.5,
                    float(s.y + s.height) - kKeyWaitHeight - (s.height - kKeyWaitHeight) * 0.5, kKeyWaitWidth,
                    kKeyWaitHeight};
    // The top is aligned to the screen's top. Example: W 960, drawer 230 on a 1280×800 screen
    // gives x = (1280 − 960 − 230 − 57) / 2 = 16.5 and y = 100.
    mainFrame[2] = {(float(float(s.width - s.x) - W - rightDrawerSize) - 57) * 0.5, float(s.y + s.height) - H, W, H};
    setRightDrawerSize();
    setNetworkDrawerSizeFor(TarvoViewFiles);
    setNetworkDrawerSizeFor(TarvoViewFilesTree);
}

void TarvoFrameTable::setRightDrawerSize()
{
    const TarvoFrame &s = screen;
    float w = float(mainFrame[2].width);
    // Example: an 800-wide screen gives W 600; 230 + 600 > 800, so the drawer becomes (640 − 57) /
    // 2 = 291.5 and w becomes 348.5.
    if (s.width < rightDrawerSize + w) {
        // The window and the drawer share 80 % of the screen's width.
        rightDrawerSize = float(s.width * 0.8 - 57) * 0.5f;
        w = rightDrawerSize + 57;
    }
    // Frame 3 keeps frame 2's height and top. In the example above x = (800 − 348.5 − 291.5 − 57)
    // / 2 = 51.5.
    mainFrame[3] = {(float(s.width - s.x) - w - rightDrawerSize - 57) * 0.5,
                    float(s.height + s.y) - mainFrame[2].height, w, mainFrame[2].height};
}

void TarvoFrameTable::setNetworkDrawerSizeFor(int32_t state)
{
    if (state != TarvoViewFiles && state != TarvoViewFilesTree)
        return;
    const TarvoFrame &s = screen;
    const TarvoFrame &source = mainFrame[state];
    float h = float(source.height);
    // Example: screen height 800, window 700, drawer 150. Since 850 > 800, t = 727, h = 638.6 and
    // the drawer becomes 145.4, summing to 784.
    if (s.height < networkDrawerSize + h) {
        // The window and the drawer share 98 % of the screen's height.
        const float t = float(s.height * 0.98 - 57);
        h = t * 0.8f + 57;
        networkDrawerSize = t * 0.2f;
    }
    // The source's x and width are kept; the top stays at the screen's top.
    mainFrame[state == TarvoViewFiles ? 4 : 5] = {source.x, float(s.height + s.y) - h, source.width, h};
}

TarvoFrame TarvoFrameFromScreen(const QRect &available, int primaryHeight)
{
    // Example: primary height 900 and available y 25, height 875 give y = 900 − 900 = 0.
    return {double(available.x()), double(primaryHeight - (available.y() + available.height())),
            double(available.width()), double(available.height())};
}

QRect TarvoGeometryForFrame(const TarvoFrame &frame, int primaryHeight, double rightDrawer, double bottomDrawer)
{
    const int x = int(std::lround(frame.x));
    // lround rounds halves away from zero; the drawer sizes are added only to the width and
    // height.
    const int top = int(std::lround(primaryHeight - (frame.y + frame.height)));
    return QRect(x, top, int(std::lround(frame.width + rightDrawer)), int(std::lround(frame.height + bottomDrawer)));
}

TarvoFrame TarvoFrameFromGeometry(const QRect &geometry, int primaryHeight)
{
    return {double(geometry.x()), double(primaryHeight - (geometry.y() + geometry.height())), double(geometry.width()),
            double(geometry.height())};
}
