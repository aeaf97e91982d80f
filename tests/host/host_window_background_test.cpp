// The window's wait in the background ends for SIGTERM too, not only for SDL's quit events, so
// a session sent away can still be stopped; the next pump reports the quit.
#include <gtest/gtest.h>

#include <SDL.h>

#include <csignal>

#include "host/host_window.h"

namespace {

TEST(HostWindowBackground, TermSignalEndsTheWait) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    vantle::HostWindow window;
    ASSERT_TRUE(window.open(1, 240, 160, nullptr, nullptr, false, false, false, false, 0));
    window.pump();
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_FALSE(window.wait_for_foreground());
    EXPECT_EQ(window.pump().quit, 1);

    SDL_Event foreground{};
    foreground.type = SDL_APP_DIDENTERFOREGROUND;
    SDL_PushEvent(&foreground);
    EXPECT_TRUE(window.wait_for_foreground()) << "without a signal the foreground still ends the wait";
    window.close();
    SDL_Quit();
}

}  // namespace
