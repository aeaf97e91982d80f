// The observe server's request slot between a server thread and the serving thread.
#include "session/observe_channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(ObserveChannel, OneRequestAtATimeRunOnTheServingThread) {
    vantle::session::ObserveChannel channel;
    std::thread::id ran_on;
    bool first_ok = false;
    std::string first_error;
    // submit blocks until the request is served, so it needs its own thread. The results it writes
    // are read only after join.
    std::thread server([&] { first_ok = channel.submit([&] { ran_on = std::this_thread::get_id(); }, first_error); });
    while (!channel.busy()) std::this_thread::yield();
    // The first request is pending until served: a second one fails at once.
    std::string error;
    bool second_ran = false;
    // This must fail without waiting: the calling thread is also the one that serves, so a
    // blocking submit would never return.
    EXPECT_FALSE(channel.submit([&] { second_ran = true; }, error));
    EXPECT_EQ(error, "another request pending");
    channel.serve();
    server.join();
    EXPECT_TRUE(first_ok) << first_error;
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_FALSE(second_ran);
    EXPECT_FALSE(channel.busy());
}

TEST(ObserveChannel, ShutdownFailsTheWaitingRequestAndLaterOnes) {
    vantle::session::ObserveChannel channel;
    bool ran = false;
    // Starting from true means the false checked below can only have come from submit.
    bool ok = true;
    std::string error;
    std::thread server([&] { ok = channel.submit([&] { ran = true; }, error); });
    while (!channel.busy()) std::this_thread::yield();
    // No one serves this request, so shut_down itself has to wake the waiting thread, or join
    // would hang.
    channel.shut_down();
    server.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "shutting down");
    error.clear();
    EXPECT_FALSE(channel.submit([&] { ran = true; }, error));
    EXPECT_EQ(error, "shutting down");
    // Serving after shutdown must not run the abandoned request.
    channel.serve();
    EXPECT_FALSE(ran);
}

}  // namespace
