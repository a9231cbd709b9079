// Log lines for the journal.
#pragma once

namespace msg_log {

// Whether standard error is the journal's stream (JOURNAL_STREAM names the
// device and inode of fd 2). Then the standard error sink starts each line
// with its syslog priority ("<3>", "<4>", "<6>", ...) and no time stamp;
// otherwise each line starts with the UTC time. Checked when the logger is
// first used; calling it again checks again (after fd 2 was replaced).
bool detect_journal_stream();

}  // namespace msg_log
