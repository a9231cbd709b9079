// Log records for the journal.
//
// Under the service manager standard error is a stream socket to journald,
// named by JOURNAL_STREAM ("device:inode"). Journald cuts that stream into
// entries at each newline and reads a line's priority off its start, so the
// standard error sink then sends each record as one entry of journald's
// native protocol instead: one datagram to journald's socket holding the
// fields MESSAGE, PRIORITY, SYSLOG_IDENTIFIER and LOG_CHANNEL, newlines kept.
// A record the socket does not take (journald gone, an entry too large) is
// written to the stream after all, each of its lines starting with its
// priority ("<3>", "<4>", "<6>", ...).
//
// A file or pipe that JOURNAL_STREAM names (a test, a shell redirect) gets
// those prefixed lines and no native entries. Any other standard error gets
// lines that start with the UTC time.
#pragma once

#include "platform/msg_log/msg_log.hh"

#include <string>
#include <string_view>

namespace msg_log {

// Where journald takes entries of its native protocol.
inline constexpr const char* journal_socket = "/run/systemd/journal/socket";

// Whether standard error is the journal's stream. When it is, and it is a
// socket, records are sent to `native_socket` (a Unix datagram socket's
// path). Checked with the default socket when the logger is first used;
// calling it again checks again (after fd 2 was replaced) and opens the
// socket anew.
bool detect_journal_stream(const std::string& native_socket = journal_socket);

// One entry of the native protocol: "NAME=value\n" for each field, or, for a
// value holding a newline, "NAME\n", its length as 64-bit little-endian, the
// value and "\n".
std::string journal_entry(severity_level level, std::string_view channel, std::string_view message,
                          std::string_view identifier);

}  // namespace msg_log
