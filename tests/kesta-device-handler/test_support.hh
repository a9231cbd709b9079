// Helpers shared by the reset daemon's tests.
#pragma once

#include "common/dh_error.hh"
#include "platform/msg_log/msg_log.hh"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kesta_test {

using namespace std::chrono_literals;

// The messages of the captured records on `channel` with `severity`.
inline std::vector<std::string> messages(const msg_log::capture& cap, const std::string& channel,
                                         msg_log::severity_level severity) {
    std::vector<std::string> out;
    for (const auto& r : cap.records(channel))
        if (r.severity == severity) out.push_back(r.message);
    return out;
}

// Runs `fn` and checks that it throws dh_error with `code` and `message`.
inline void expect_dh_error(const std::function<void()>& fn, int code, const std::string& message) {
    try {
        fn();
        ADD_FAILURE() << "no dh_error thrown, expected " << code << " " << message;
    } catch (const dh::api::dh_error& e) {
        EXPECT_EQ(e.code, code);
        EXPECT_EQ(e.message, message);
    }
}

}  // namespace kesta_test
