// An in-memory node tree with one node of every kind, for the API fuzz
// targets: constants, status values (NaN and infinity among them), a
// configuration parameter, a command, volatile values that answer and that
// throw each kind of error, and one whose owner is gone. No node blocks.
#pragma once

#include "framework/dh_api.hh"

#include <memory>

namespace dh_fuzz {

class fuzz_owner {
  public:
    void set_level(float v);
    bool reboot(bool arg) { return arg; }
    float read() { return 7.5f; }
    // 0: -5, 1: -22, 2: -61, 3: std::runtime_error, 4: an int, else -1.
    float failing_read(unsigned int kind);
};

struct fuzz_tree {
    fuzz_tree();
    dh_db db;
    std::shared_ptr<fuzz_owner> owner = std::make_shared<fuzz_owner>();
};

// The tree, built on first use.
fuzz_tree& tree();

}  // namespace dh_fuzz
