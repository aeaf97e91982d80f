// Expects `act` to throw exactly `Error` with this message.
#pragma once

#include <gtest/gtest.h>

#include <functional>

template <typename Error>
void expect_message(const std::function<void()>& act, const char* message) {
    try {
        act();
        ADD_FAILURE() << "no throw, expected " << message;
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), message);
    }
}
