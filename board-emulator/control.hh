// The board emulator's control commands: one line in, one line out.
//
// A command is a line of words separated by blanks; its answer is one line
// that starts with "ok" or with "error: ". Empty lines and lines that start
// with '#' get no answer. The same commands come from standard input and from
// the control socket (control_server).
#pragma once

#include "board-emulator/board.hh"

#include <optional>
#include <string>

namespace board_emulator {

// The commands, one per line, as `help` and --help show them.
extern const char* const command_help;

// The daemons the emulator runs, as control commands name them.
enum class daemon_kind { lumo, reset };

struct command_result {
    std::string answer;  // without the line feed; empty: nothing to answer
    bool quit = false;
    // `restart lumo|reset`: the board cannot restart a daemon; the caller
    // does and answers once the new process has started (answer is empty).
    std::optional<daemon_kind> restart = std::nullopt;
};

// Runs one command line on the board. Never throws for a bad command; the
// answer says what was wrong.
command_result run_command(board& b, const std::string& line);

// The answer of `status`, after "ok ".
std::string status_text(const board_status& s);

}  // namespace board_emulator
