// Helpers shared by the framework tests: a session that records what it is
// sent, JSON parsing and error assertions.
#pragma once

#include "common/dh_error.hh"
#include "platform/dh_api/dh_db.hh"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fw_test {

struct recording_session : dh_session {
    void send_event(std::shared_ptr<const dh_event> e) override {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
    std::vector<std::shared_ptr<const dh_event>> snapshot() const {
        std::lock_guard lock(mutex);
        return events;
    }
    std::size_t count() const {
        std::lock_guard lock(mutex);
        return events.size();
    }
    // The events as compact JSON without the time member, for exact checks.
    std::vector<std::string> texts() const;

    mutable std::mutex mutex;
    std::vector<std::shared_ptr<const dh_event>> events;
};

inline rapidjson::Document parse(const std::string& s) {
    rapidjson::Document d;
    d.Parse(s.c_str());
    EXPECT_FALSE(d.HasParseError()) << s;
    return d;
}

inline std::string without_time(const std::string& json) {
    auto d = parse(json);
    d.RemoveMember("time");
    return dh_json_to_string(d);
}

inline std::vector<std::string> recording_session::texts() const {
    std::vector<std::string> out;
    for (const auto& e : snapshot()) out.push_back(without_time(e->json));
    return out;
}

// Runs f and checks that it throws dh_error with this code and message.
template <typename F>
void expect_dh_error(F&& f, int code, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected " << code << " " << message;
    } catch (const dh::api::dh_error& e) {
        EXPECT_EQ(e.code, code);
        EXPECT_EQ(e.message, message);
    }
}

// Runs f and checks that it throws json_value_conversion_error with these texts.
template <typename F>
void expect_conversion_error(F&& f, const std::string& expected, const std::string& actual) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected conversion error";
    } catch (const dh::api::json_value_conversion_error& e) {
        EXPECT_EQ(e.expected, expected);
        EXPECT_EQ(e.actual, actual);
    }
}

// Calls get on a node and returns the answer object as compact JSON.
template <typename Node>
std::string get_text(Node& node, const std::string& path) {
    rapidjson::Document doc;
    rapidjson::Value out(rapidjson::kObjectType);
    node.get(path, doc.GetAllocator(), out);
    return dh_json_to_string(out);
}

template <typename Node>
std::string info_text(Node& node) {
    rapidjson::Document doc;
    return dh_json_to_string(node.get_info(doc.GetAllocator()));
}

// Subscribes a session and returns the answer object as compact JSON.
template <typename Node>
std::string subscribe_text(Node& node, std::shared_ptr<dh_session> session,
                           const std::string& path) {
    rapidjson::Document doc;
    rapidjson::Value out(rapidjson::kObjectType);
    std::unique_lock<std::recursive_mutex> no_lock;
    node.subscribe(std::move(session), path, doc.GetAllocator(), out, no_lock);
    return dh_json_to_string(out);
}

}  // namespace fw_test
