#include "fuzz/support/fuzz_tree.hh"

#include "platform/msg_log/msg_log.hh"

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace dh_fuzz {

using dh::api::dh_error;

void fuzz_owner::set_level(float v) {
    if (v > 100) throw dh_error(-22, "Level above 100");
}

float fuzz_owner::failing_read(unsigned int kind) {
    switch (kind) {
        case 0:
            throw dh_error(-5, "Module did not answer");
        case 1:
            throw dh_error(-22, "Bad argument");
        case 2:
            throw dh_error(-61, "No value");
        case 3:
            throw std::runtime_error("boom");
        case 4:
            throw 42;
        default:
            throw dh_error(-1, "Other failure");
    }
}

fuzz_tree::fuzz_tree() {
    using namespace dh::api;
    const_value<std::string>::create(db, "data/version", std::string("1.2.3"));
    const_value<float>::create(db, "data/limit", 12.5f);
    status_value<unsigned int>::create(db, "data/status", 3u, 0);
    status_value<bool>::create(db, "data/flag", true, 0);
    status_value<double>::create(db, "data/nan", std::numeric_limits<double>::quiet_NaN(), 0);
    status_value<double>::create(db, "data/inf", -std::numeric_limits<double>::infinity(), 0);
    config_param<&fuzz_owner::set_level>::create(db, std::optional<float>(1.0f), "config/level",
                                                 owner);
    command<&fuzz_owner::reboot>::create(db, "command/reboot", owner);
    volatile_value<&fuzz_owner::read>::create(db, "data/reading", owner);
    const char* failures[] = {"io", "arg", "novalue", "runtime", "int", "other"};
    for (unsigned int i = 0; i < 6; ++i)
        volatile_value<&fuzz_owner::failing_read>::create(
            db, std::string("data/fail/") + failures[i], owner, i);
    auto gone = std::make_shared<fuzz_owner>();
    volatile_value<&fuzz_owner::read>::create(db, "data/gone", gone);
}

fuzz_tree& tree() {
    static fuzz_tree* const instance = [] {
        // The fuzzers' output is theirs: the tree's log lines only slow them.
        msg_log::set_stderr_max_level(msg_log::critical);
        return new fuzz_tree;
    }();
    return *instance;
}

}  // namespace dh_fuzz
