#include "TarvoViewStates.h"

#include <gtest/gtest.h>

TEST(TarvoViewStates, NextStateTable)
{
    constexpr int32_t E = TarvoViewError;
    // Rows: current state 0-6; columns: actions 0-6.
    const int32_t expected[7][7] = {
        {0, 1, 2, E, E, E, E}, {1, 1, 2, E, E, E, E}, {2, 1, 2, 3, 4, E, E}, {3, 1, E, 3, 5, 2, E},
        {4, 1, E, 5, 4, E, 2}, {5, 1, E, 5, 5, 4, 3}, {E, E, E, E, E, E, E},
    };
    for (int32_t state = 0; state < 7; ++state)
        for (int32_t action = 0; action < 7; ++action)
            EXPECT_EQ(TarvoNextViewState(state, action), expected[state][action]) << state << "," << action;
    EXPECT_EQ(TarvoNextViewState(-1, 0), E);
    EXPECT_EQ(TarvoNextViewState(2, 7), E);
    EXPECT_EQ(TarvoNextViewState(7, 1), E);
    for (int32_t s = 0; s < 7; ++s) {
        EXPECT_EQ(TarvoHasRightDrawerFor(s), s == 3 || s == 5) << s;
        EXPECT_EQ(TarvoHasNetworkDrawerFor(s), s == 4 || s == 5) << s;
    }
}

namespace {
void expectFrame(const TarvoFrame &f, double x, double y, double w, double h, const char *what)
{
    EXPECT_NEAR(f.x, x, 0.01) << what;
    EXPECT_NEAR(f.y, y, 0.01) << what;
    EXPECT_NEAR(f.width, w, 0.01) << what;
    EXPECT_NEAR(f.height, h, 0.01) << what;
}
}  // namespace

TEST(TarvoViewStates, FramesOnAScreenLargeEnoughForTheDefaults)
{
    TarvoFrameTable t;
    t.setViewDefaults(TarvoLayoutSettings{}, {0, 0, 1440, 900});
    expectFrame(t.mainFrame[0], 0, 0, 1440, 900, "screen");
    expectFrame(t.mainFrame[1], 418, 245, 604, 410, "key wait");
    for (int s = 2; s <= 5; ++s)
        expectFrame(t.mainFrame[size_t(s)], 36.5, 200, 1080, 700, "files");
    EXPECT_FLOAT_EQ(t.rightDrawerSize, 230);
    EXPECT_FLOAT_EQ(t.networkDrawerSize, 150);
    EXPECT_FLOAT_EQ(t.rightDrawerMinSize, 50);
    EXPECT_FLOAT_EQ(t.bottomDrawerMinSize, 150);
}

TEST(TarvoViewStates, FramesOnASmallScreenShareItWithTheDrawers)
{
    TarvoFrameTable t;
    t.setViewDefaults(TarvoLayoutSettings{}, {0, 0, 800, 600});
    expectFrame(t.mainFrame[2], -43.5, 18, 600, 582, "files");
    EXPECT_NEAR(t.rightDrawerSize, 291.5, 0.01);
    expectFrame(t.mainFrame[3], 51.5, 18, 348.5, 582, "files and tree");
    EXPECT_NEAR(t.networkDrawerSize, 106.2, 0.01);
    expectFrame(t.mainFrame[4], -43.5, 118.2, 600, 481.8, "files and network");
    expectFrame(t.mainFrame[5], 51.5, 118.2, 348.5, 481.8, "files and both");
}

TEST(TarvoViewStates, DrawersAreCutToTheWindowAndScreensOffTheOriginCount)
{
    TarvoLayoutSettings big;
    big.drawerFolderTreeViewSize = 5000;
    big.drawerNetworkOperationsSize = 5000;
    TarvoFrameTable t;
    t.setViewDefaults(big, {100, 40, 1440, 900});
    // Both drawers are cut to the window (1080 x 700), which then no longer
    // fits beside them: window and drawers share the screen.
    EXPECT_NEAR(t.rightDrawerSize, (1440 * 0.8 - 57) * 0.5, 0.01);
    EXPECT_NEAR(t.networkDrawerSize, (900 * 0.98 - 57) * 0.2, 0.01);
    expectFrame(t.mainFrame[4], t.mainFrame[2].x, 940 - ((900 * 0.98 - 57) * 0.8 + 57), 1080,
                (900 * 0.98 - 57) * 0.8 + 57, "files and network");
    // The key-wait frame on a screen whose visible area starts at (100, 40).
    expectFrame(t.mainFrame[1], (1340 - 604) * 0.5, 940 - 410 - (900 - 410) * 0.5, 604, 410, "key wait");

    // A screenless window (all zero) gives frames without crashing.
    TarvoFrameTable none;
    none.setViewDefaults(TarvoLayoutSettings{}, {});
    EXPECT_EQ(none.mainFrame[0], TarvoFrame{});
    EXPECT_LE(none.mainFrame[2].width, 0);
}

TEST(TarvoViewStates, FramesBecomeWindowGeometryAndBack)
{
    // A 1440 x 900 screen with a 28-pixel panel at the top: visible area
    // from y 28 down to the bottom.
    const QRect available(0, 28, 1440, 872);
    const TarvoFrame screen = TarvoFrameFromScreen(available, 900);
    EXPECT_EQ(screen, (TarvoFrame{0, 0, 1440, 872}));
    const TarvoFrame keyWait{418, 245, 604, 410};
    const QRect g = TarvoGeometryForFrame(keyWait, 900);
    EXPECT_EQ(g, QRect(418, 900 - 245 - 410, 604, 410));
    EXPECT_EQ(TarvoFrameFromGeometry(g, 900), keyWait);
    // Open drawers lie outside the frame: the window grows by them.
    EXPECT_EQ(TarvoGeometryForFrame(keyWait, 900, 230, 150).size(), QSize(834, 560));
}
