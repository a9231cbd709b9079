// watch: the change events of the nodes that publish them, through an event
// stream that resumes where it broke off, and the daemon's samples of the
// readings that publish none.
#pragma once

#include "dhctl/client.hh"

#include <ostream>
#include <string>
#include <vector>

namespace dhctl {

struct watch_options {
    // Each line starts with the UTC time of receipt (of an event) or the
    // sample's time.
    bool timestamps = false;
    // A daemon that goes away ends the watch (failure::transport) instead of
    // being waited for.
    bool once = false;
};

// Prints every event of `paths` as one JSON line until SIGINT or SIGTERM:
// first the current values (snapshots), then each change. A path that cannot
// be subscribed (a reading that reads the device on each get) is followed
// through /v1/series instead: its latest sample, then each sample whose value
// differs from the last one printed, as events of the same shape whose "time"
// is the sample's.
//
// Unless options.once, a daemon that goes away once it has answered is
// waited for: the stream reconnects (0.2 s after the loss, then each wait
// twice the one before, at most 5 s) and resumes after the last event it
// delivered, so that no change of the run is missed. A daemon that comes
// back with another run prints {"event":"newRun","run":R}, then the current
// values again. Notes on the connection go to `err`.
void watch(const endpoint& ep, const std::vector<std::string>& paths, const watch_options& options,
           std::ostream& out, std::ostream& err);

}  // namespace dhctl
