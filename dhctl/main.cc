// dhctl: command-line client of a device handler's API. Prints values, not
// HTTP; the usage text below is the reference (dhctl --help).
#include "dh_version.hh"
#include "dhctl/client.hh"
#include "dhctl/json_text.hh"
#include "dhctl/samples.hh"
#include "dhctl/watch.hh"

#include <rapidjson/document.h>
#include <rapidjson/pointer.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using dhctl::compact;
using dhctl::dhctl_error;
using dhctl::failure;
using dhctl::parse;

const char* const usage_text =
    "usage: dhctl [OPTIONS] COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  ls [PREFIX] [--json]     every node under PREFIX: 'path value', 'path (error C: M)',\n"
    "                           or the path alone for a node that cannot be read (a command);\n"
    "                           --json: one object {path: {\"value\": V} | {\"error\": E} | {}}\n"
    "  ls -l [PREFIX]           one line per node, in aligned columns:\n"
    "                             PATH  VALUE  TYPE  ACCESS  [UNIT]\n"
    "                           VALUE as ls prints it, '-' for a command; TYPE the value's\n"
    "                           type (a command: the type of what it takes); ACCESS four\n"
    "                           letters, '-' where one does not apply: r read (get), w write\n"
    "                           (set), x a command (run with set), s publishes its changes\n"
    "                           (watch gets events; a reading without s is followed through\n"
    "                           its samples); UNIT where the node names one\n"
    "  get PATH                 the node's value as JSON\n"
    "  get PATH PATH...         one line per node, 'path value'; a node that fails is told\n"
    "                           on standard error ('path: error C: M') and the others are\n"
    "                           still read (exit status 1 at the end)\n"
    "  get PATH... --json       one object {path: value, ...} (the nodes that failed left\n"
    "                           out, told on standard error)\n"
    "  get PREFIX/              every value under PREFIX: {\"values\": {...}, \"errors\": {...}}\n"
    "  set PATH VALUE           writes VALUE, a JSON text: 17.5, true, '\"text\"' (a string\n"
    "                           needs its double quotes, so quote it for the shell);\n"
    "                           runs a command and prints its answer: set command/reset true\n"
    "  reset PATH               resets the node\n"
    "  info PATH                the node's description\n"
    "  watch PATH... [--timestamps] [--once]\n"
    "                           each event as one JSON line (current values first) until\n"
    "                           interrupted; --timestamps puts the UTC time of receipt first.\n"
    "                           When the daemon goes away (a restart, a lost connection),\n"
    "                           watch tells so on standard error and reconnects (after\n"
    "                           0.2 s, then waiting twice as long each time, at most 5 s);\n"
    "                           within one run of the daemon it goes on after the last\n"
    "                           event it printed, so no change is missed. A daemon back\n"
    "                           with a new run prints {\"event\":\"newRun\",\"run\":R}, then\n"
    "                           the current values. --once: end with status 3 instead,\n"
    "                           as when the daemon cannot be reached at the start.\n"
    "                           A reading that reads the device on each get has no events:\n"
    "                           its samples (see series) are followed instead, the latest\n"
    "                           first, then each one whose value differs from the last line:\n"
    "                           {\"event\":\"valueChanged\",\"path\":P,\"time\":T,\"value\":V} or\n"
    "                           {\"event\":\"error\",\"path\":P,\"time\":T,\"error\":{...}};\n"
    "                           T (and the time --timestamps puts first) is the sample's;\n"
    "                           after newRun the samples start over\n"
    "  series PATH [--since MS] [--json]\n"
    "                           the samples of the node PATH, or of every node under the\n"
    "                           folder PATH, oldest first, one line each:\n"
    "                             TIME PATH VALUE\n"
    "                             TIME PATH error CODE    (a sample whose read failed)\n"
    "                           e.g. '2026-12-16T13:56:27.123Z data/gain 17.5': TIME is UTC\n"
    "                           with milliseconds, VALUE is JSON; a node with change events\n"
    "                           lists its recent changes. --since MS: only those after MS\n"
    "                           (milliseconds since 1970); --json: the daemon's answer\n"
    "  history [--since N] [--prefix P]\n"
    "                           published changes (after sequence number N, under P),\n"
    "                           one JSON line each\n"
    "  health                   checks that the daemon serves: {\"status\": \"up\", ...}\n"
    "  help                     this text\n"
    "\n"
    "Options (before or after the command):\n"
    "  -p, --port N             TCP port on 127.0.0.1 (default 9500; the reset daemon\n"
    "                           serves on 9501 under scripts/run.sh)\n"
    "  --socket PATH            Unix socket of the daemon, e.g. /tmp/device_handlers/lumo\n"
    "  --timeout SECONDS        longest wait for an answer (default 40; for watch, for each\n"
    "                           request and for the opening of its event stream)\n"
    "  -r, --raw                get and ls: a string value without its JSON quotes\n"
    "                           (1.2.3, not \"1.2.3\"); other values as JSON\n"
    "  -l, --long               ls: the long listing\n"
    "  --names                  ls: the paths alone, from the descriptions (no value is\n"
    "                           read, no device asked)\n"
    "  -h, --help               this text\n"
    "  --version                the version of dhctl\n"
    "  --                       what follows is no option (e.g. a negative value)\n"
    "\n"
    "Exit status:\n"
    "  0  success\n"
    "  1  the daemon answered with an error (printed as 'error CODE: MESSAGE'),\n"
    "     or a node of several (get) or of a listing (ls, ls -l, ls --json,\n"
    "     get PREFIX/) could not be read, or the output could not be written\n"
    "  2  usage error (also dhctl without arguments)\n"
    "  3  the daemon could not be reached or did not answer in time\n"
    "\n"
    "Examples:\n"
    "  dhctl get data/gain\n"
    "  dhctl -r get config/losMode config/gain data/gain\n"
    "  dhctl set config/gain 17.5\n"
    "  dhctl set config/losMode '\"A\"'\n"
    "  dhctl -p 9501 set command/reset true\n"
    "  dhctl ls -l config/\n"
    "  dhctl watch --timestamps alarms/lossOfSignal/severity data/gain\n"
    "  dhctl history --prefix alarms --since 120\n"
    "  dhctl series data/photodiode/\n";

dhctl_error usage_error(const std::string& what) {
    return dhctl_error(failure::usage, 0, what + " (dhctl --help for usage)");
}

std::string pretty(const rapidjson::Value& v) {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.SetIndent(' ', 2);
    v.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::uint64_t parse_number(const std::string& text, const char* what) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        throw usage_error(std::string("Invalid ") + what + ": " + text);
    return v;
}

std::chrono::milliseconds parse_timeout(const std::string& text) {
    char* end = nullptr;
    const double seconds = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(seconds) ||
        seconds <= 0 || seconds > 86400)
        throw usage_error("Invalid timeout: " + text + " (seconds, more than 0, at most 86400)");
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000)));
}

std::string with_slash(const std::string& prefix) {
    std::string p = dhctl::encode_path(prefix);
    if (!p.empty() && p.back() != '/') p += '/';
    return p;
}

// The command line: the command, its arguments and every option, wherever
// they stood.
struct command_line {
    dhctl::endpoint ep;
    bool port_given = false;
    bool help = false;
    bool version = false;
    bool json = false;
    bool raw = false;
    bool long_listing = false;
    bool names_only = false;
    bool timestamps = false;
    bool once = false;
    std::optional<std::string> since;  // its number depends on the command
    std::optional<std::string> prefix;
    std::vector<std::string> words;  // the command and its arguments
};

void set_port(command_line& cl, const std::string& text) {
    const auto port = parse_number(text, "port");
    if (port == 0 || port > 65535) throw usage_error("Invalid port: " + text);
    cl.ep.port = static_cast<unsigned short>(port);
    cl.port_given = true;
}

// Single-letter options, which may be joined (-rl): -h, -l, -r, and -p
// with its value joined (-p9500) or next.
void parse_short_options(command_line& cl, const std::vector<std::string>& args, std::size_t& i) {
    const std::string& arg = args[i];
    for (std::size_t k = 1; k < arg.size(); ++k) {
        switch (arg[k]) {
            case 'h':
                cl.help = true;
                break;
            case 'l':
                cl.long_listing = true;
                break;
            case 'r':
                cl.raw = true;
                break;
            case 'p':
                if (k + 1 < arg.size()) {
                    set_port(cl, arg.substr(k + 1));
                } else {
                    if (i + 1 >= args.size()) throw usage_error("Missing value for -p");
                    set_port(cl, args[++i]);
                }
                return;
            default:
                throw usage_error(std::string("Unknown option -") + arg[k]);
        }
    }
}

command_line parse_command_line(const std::vector<std::string>& args) {
    command_line cl;
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options_ended || arg.size() < 2 || arg[0] != '-') {
            cl.words.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        if (arg[1] != '-') {
            // A negative number is a value, not an option.
            if (std::isalpha(static_cast<unsigned char>(arg[1])) == 0) {
                cl.words.push_back(arg);
                continue;
            }
            parse_short_options(cl, args, i);
            continue;
        }
        std::string name = arg;
        std::optional<std::string> value;
        if (const auto eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        const auto flag = [&](bool& target) {
            if (value) throw usage_error(name + " takes no value");
            target = true;
        };
        const auto take_value = [&]() -> std::string {
            if (value) return *value;
            if (i + 1 >= args.size()) throw usage_error("Missing value for " + name);
            return args[++i];
        };
        if (name == "--help") {
            flag(cl.help);
        } else if (name == "--version") {
            flag(cl.version);
        } else if (name == "--json") {
            flag(cl.json);
        } else if (name == "--raw") {
            flag(cl.raw);
        } else if (name == "--long") {
            flag(cl.long_listing);
        } else if (name == "--names") {
            flag(cl.names_only);
        } else if (name == "--timestamps") {
            flag(cl.timestamps);
        } else if (name == "--once") {
            flag(cl.once);
        } else if (name == "--port") {
            set_port(cl, take_value());
        } else if (name == "--socket") {
            cl.ep.socket_path = take_value();
            if (cl.ep.socket_path.empty()) throw usage_error("Empty socket path");
        } else if (name == "--timeout") {
            cl.ep.timeout = parse_timeout(take_value());
        } else if (name == "--since") {
            cl.since = take_value();
        } else if (name == "--prefix") {
            cl.prefix = take_value();
        } else {
            throw usage_error("Unknown option " + name);
        }
    }
    if (cl.port_given && !cl.ep.socket_path.empty())
        throw usage_error("Give either --port or --socket");
    return cl;
}

// A value as get and ls print it: JSON, or with --raw a string's characters
// without quotes.
std::string value_text(const rapidjson::Value& v, bool raw) {
    if (raw && v.IsString()) return {v.GetString(), v.GetStringLength()};
    return compact(v);
}

// The answer {"path": value}: the value alone.
void print_member_values(const rapidjson::Document& answer, std::ostream& out) {
    if (!answer.IsObject()) return;
    for (const auto& m : answer.GetObject()) out << compact(m.value) << '\n';
}

// The description of the node named `path`; none when there is no such node.
std::optional<rapidjson::Document> named_info(const command_line& cl, const std::string& path) {
    try {
        return parse(dhctl::request(cl.ep, "GET", "/v1/info/" + dhctl::encode_path(path)));
    } catch (const dhctl_error& e) {
        if (e.kind == failure::daemon && e.code == -2) return std::nullopt;
        throw;
    }
}

// Puts the node at `path`, if there is one, first into `infos` and its value
// or error into `listing` ({"values", "errors"}), as a prefix listing would.
void add_named_node(const command_line& cl, const std::string& path, rapidjson::Document& infos,
                    rapidjson::Document& listing) {
    const auto info = named_info(cl, path);
    if (!info) return;
    rapidjson::Document combined(rapidjson::kObjectType);
    auto& ca = combined.GetAllocator();
    combined.AddMember(rapidjson::Value(path.c_str(), ca), rapidjson::Value(*info, ca), ca);
    for (const auto& m : infos.GetObject())
        combined.AddMember(rapidjson::Value(m.name, ca), rapidjson::Value(m.value, ca), ca);
    infos = std::move(combined);
    auto& a = listing.GetAllocator();
    try {
        const auto value =
            parse(dhctl::request(cl.ep, "GET", "/v1/nodes/" + dhctl::encode_path(path)));
        if (value.IsObject())
            if (const auto v = value.FindMember(path.c_str()); v != value.MemberEnd())
                listing["values"].AddMember(rapidjson::Value(path.c_str(), a),
                                            rapidjson::Value(v->value, a), a);
    } catch (const dhctl_error& e) {
        if (e.kind != failure::daemon) throw;
        if (e.code == -95) return;  // a command: no value, no error
        rapidjson::Value error(rapidjson::kObjectType);
        error.AddMember("code", e.code, a);
        error.AddMember("message", rapidjson::Value(e.what(), a), a);
        listing["errors"].AddMember(rapidjson::Value(path.c_str(), a), error, a);
    }
}

// ls -l's ACCESS: r read, w write, x a command, s publishes its changes;
// '-' where one does not apply.
std::string access_letters(const rapidjson::Value& info) {
    const auto capability = [&](const char* name) {
        const auto* v =
            rapidjson::Pointer((std::string("/capabilities/") + name).c_str()).Get(info);
        return v != nullptr && v->IsTrue();
    };
    const auto* type = rapidjson::Pointer("/type").Get(info);
    const bool command =
        type != nullptr && type->IsString() && std::string_view(type->GetString()) == "command";
    std::string letters = "----";
    if (capability("read")) letters[0] = 'r';
    if (capability("write")) letters[command ? 2 : 1] = command ? 'x' : 'w';
    if (capability("subscribe")) letters[3] = 's';
    return letters;
}

// A string member of a description, or `otherwise`.
std::string info_text(const rapidjson::Value& info, const char* name, const char* otherwise) {
    if (!info.IsObject()) return otherwise;
    const auto it = info.FindMember(name);
    if (it == info.MemberEnd() || !it->value.IsString()) return otherwise;
    return {it->value.GetString(), it->value.GetStringLength()};
}

// Rows of cells in columns two spaces apart, each as wide as its widest
// cell; a row's empty cells at its end leave no trailing spaces.
void print_columns(const std::vector<std::vector<std::string>>& rows, std::ostream& out) {
    std::vector<std::size_t> widths;
    for (const auto& row : rows)
        for (std::size_t c = 0; c < row.size(); ++c) {
            if (widths.size() <= c) widths.push_back(0);
            widths[c] = std::max(widths[c], row[c].size());
        }
    for (const auto& row : rows) {
        std::size_t used = row.size();
        while (used > 0 && row[used - 1].empty()) --used;
        for (std::size_t c = 0; c < used; ++c) {
            out << row[c];
            if (c + 1 < used) out << std::string(widths[c] - row[c].size() + 2, ' ');
        }
        out << '\n';
    }
}

// Lists the nodes under `prefix`. Answers the exit status: 1 when a node of
// the listing failed (it is printed with its error), 0 otherwise.
int ls(const command_line& cl, const std::string& prefix, std::ostream& out) {
    std::string want = prefix;
    while (!want.empty() && want.back() == '/') want.pop_back();
    // Descriptions name every node; values come for the readable ones.
    auto infos = parse(dhctl::request(cl.ep, "GET", "/v1/info/" + with_slash(want)));
    if (cl.names_only) {
        // The descriptions alone: no device is asked (shell completion).
        if (!infos.IsObject()) throw dhctl_error(failure::daemon, -5, "Unexpected answer");
        const bool named = !want.empty() && named_info(cl, want);
        if (!named && infos.ObjectEmpty())
            throw dhctl_error(
                failure::daemon, -2,
                prefix.empty() ? "The daemon has no nodes" : "No node under " + prefix);
        if (named) out << want << '\n';
        for (const auto& node : infos.GetObject())
            out << std::string_view(node.name.GetString(), node.name.GetStringLength()) << '\n';
        return 0;
    }
    auto listing = parse(dhctl::request(cl.ep, "GET", "/v1/nodes/" + with_slash(want)));
    if (!infos.IsObject() || !listing.IsObject() || !listing.HasMember("values") ||
        !listing.HasMember("errors") || !listing["values"].IsObject() ||
        !listing["errors"].IsObject())
        throw dhctl_error(failure::daemon, -5, "Unexpected answer");
    // A prefix listing leaves out the node of the prefix's own name: ask for
    // it alone, listed first.
    if (!want.empty()) add_named_node(cl, want, infos, listing);
    if (infos.ObjectEmpty())
        throw dhctl_error(failure::daemon, -2,
                          prefix.empty() ? "The daemon has no nodes" : "No node under " + prefix);
    const auto& values = listing["values"];
    const auto& errors = listing["errors"];
    rapidjson::Document json(rapidjson::kObjectType);
    auto& a = json.GetAllocator();
    std::vector<std::vector<std::string>> rows;
    for (const auto& node : infos.GetObject()) {
        const std::string path(node.name.GetString(), node.name.GetStringLength());
        rapidjson::Value entry(rapidjson::kObjectType);
        std::optional<std::string> value;  // none: no value, no error (a command)
        if (auto v = values.FindMember(node.name); v != values.MemberEnd()) {
            if (cl.json) entry.AddMember("value", rapidjson::Value(v->value, a), a);
            value = value_text(v->value, cl.raw);
        } else if (auto e = errors.FindMember(node.name); e != errors.MemberEnd()) {
            if (cl.json) entry.AddMember("error", rapidjson::Value(e->value, a), a);
            value = "(error " + std::to_string(e->value["code"].GetInt()) + ": " +
                    e->value["message"].GetString() + ")";
        }
        if (cl.json) {
            json.AddMember(rapidjson::Value(node.name, a), entry, a);
        } else if (cl.long_listing) {
            rows.push_back({path, value.value_or("-"), info_text(node.value, "valueType", "-"),
                            access_letters(node.value), info_text(node.value, "unit", "")});
        } else {
            out << path << (value ? " " + *value : std::string()) << '\n';
        }
    }
    if (cl.json) out << compact(json) << '\n';
    if (cl.long_listing) print_columns(rows, out);
    return errors.ObjectEmpty() ? 0 : 1;
}

// A hint for a read of something that cannot be read: a command is run
// with set.
std::string read_hint(const dhctl::endpoint& ep, const std::string& path) {
    try {
        const auto info = parse(dhctl::request(ep, "GET", "/v1/info/" + dhctl::encode_path(path)));
        if (!info.IsObject() || !info.HasMember("type") || !info["type"].IsString() ||
            std::string_view(info["type"].GetString()) != "command")
            return {};
        const bool takes_bool = info.HasMember("valueType") && info["valueType"].IsString() &&
                                std::string_view(info["valueType"].GetString()) == "bool";
        return path + " is a command: run it with 'dhctl set " + path + " " +
               (takes_bool ? "true" : "VALUE") + "'";
    } catch (const dhctl_error&) {
        return {};
    }
}

// A value must be one JSON text; a bare word gets the quoting it needs.
void check_json_value(const std::string& path, const std::string& value) {
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag>(value.data(), value.size());
    if (!doc.HasParseError()) return;
    throw dhctl_error(failure::usage, 0,
                      "The value " + value +
                          " is not JSON. A value is a number (17.5), true or false, or a "
                          "string in double quotes, which the shell needs quoted: dhctl set " +
                          path + " '\"" + value + "\"'");
}

void want(const std::vector<std::string>& rest, std::size_t n, const std::string& command,
          const char* form) {
    if (rest.size() != n)
        throw usage_error("Wrong number of arguments for " + command + " (dhctl " + form + ")");
}

// An option that only some commands take: "--json applies to ls, get and
// series only".
void only_for(bool given, const char* option, const std::string& command,
              std::initializer_list<const char*> owners) {
    if (!given) return;
    std::string names;
    std::size_t n = 0;
    for (const char* owner : owners) {
        if (command == owner) return;
        names += (n == 0 ? "" : n + 1 == owners.size() ? " and " : ", ") + std::string(owner);
        ++n;
    }
    throw usage_error(std::string(option) + " applies to " + names + " only");
}

// The read of one node: its value, or the daemon's error with a hint where
// one helps.
rapidjson::Document read_node(const dhctl::endpoint& ep, const std::string& path) {
    try {
        return parse(dhctl::request(ep, "GET", "/v1/nodes/" + dhctl::encode_path(path)));
    } catch (const dhctl_error& e) {
        if (e.kind == failure::daemon && e.code == -95) {
            const std::string hint = read_hint(ep, path);
            if (!hint.empty())
                throw dhctl_error(e.kind, e.code, std::string(e.what()) + "\nhint: " + hint);
        }
        throw;
    }
}

// The node's value in the answer {"path": value}.
const rapidjson::Value& node_value(const rapidjson::Document& answer, const std::string& path) {
    if (answer.IsObject()) {
        if (const auto it = answer.FindMember(path.c_str()); it != answer.MemberEnd())
            return it->value;
        if (answer.MemberCount() == 1) return answer.MemberBegin()->value;
    }
    throw dhctl_error(failure::daemon, -5, "Unexpected answer");
}

// get of nodes: one path prints its value alone (its error ends dhctl);
// several print 'path value' lines and go on past a node's error, told on
// `err`; --json prints {path: value, ...}. Answers the exit status.
int get_nodes(const command_line& cl, const std::vector<std::string>& paths, std::ostream& out,
              std::ostream& err) {
    const bool one = paths.size() == 1;
    if (one && (paths[0].empty() || paths[0].back() == '/')) {
        // A listing: the API's object as it is; a node that failed in it
        // makes the status 1.
        const auto listing =
            parse(dhctl::request(cl.ep, "GET", "/v1/nodes/" + with_slash(paths[0])));
        out << compact(listing) << '\n';
        const bool failed = listing.IsObject() && listing.HasMember("errors") &&
                            listing["errors"].IsObject() && !listing["errors"].ObjectEmpty();
        return failed ? 1 : 0;
    }
    for (const auto& path : paths)
        if (path.empty() || path.back() == '/')
            throw usage_error("get of several paths takes nodes, not a folder like '" + path +
                              "' (dhctl ls lists one)");
    rapidjson::Document json(rapidjson::kObjectType);
    auto& a = json.GetAllocator();
    bool failed = false;
    for (const auto& path : paths) {
        if (cl.json && json.HasMember(path.c_str())) continue;
        rapidjson::Document answer;
        try {
            answer = read_node(cl.ep, path);
        } catch (const dhctl_error& e) {
            if (one || e.kind != failure::daemon) throw;
            out.flush();
            err << path << ": error " << e.code << ": " << e.what() << std::endl;
            failed = true;
            continue;
        }
        const auto& value = node_value(answer, path);
        if (cl.json)
            json.AddMember(rapidjson::Value(path.c_str(), a), rapidjson::Value(value, a), a);
        else
            out << (one ? "" : path + " ") << value_text(value, cl.raw) << '\n';
    }
    if (cl.json) out << compact(json) << '\n';
    return failed ? 1 : 0;
}

int run(const std::vector<std::string>& args, std::ostream& out) {
    if (args.empty()) {
        std::cerr << usage_text;
        return 2;
    }
    const command_line cl = parse_command_line(args);
    if (cl.help || (!cl.words.empty() && cl.words.front() == "help")) {
        out << usage_text;
        return 0;
    }
    if (cl.version) {
        out << "dhctl " << dh_version << "\n";
        return 0;
    }
    if (cl.words.empty()) throw usage_error("Missing command");
    const std::string& command = cl.words.front();
    const std::vector<std::string> rest(cl.words.begin() + 1, cl.words.end());
    only_for(cl.json, "--json", command, {"ls", "get", "series"});
    only_for(cl.raw, "--raw", command, {"ls", "get"});
    only_for(cl.long_listing, "-l", command, {"ls"});
    only_for(cl.names_only, "--names", command, {"ls"});
    only_for(cl.timestamps, "--timestamps", command, {"watch"});
    only_for(cl.once, "--once", command, {"watch"});
    only_for(cl.since.has_value(), "--since", command, {"history", "series"});
    only_for(cl.prefix.has_value(), "--prefix", command, {"history"});
    if (cl.json && (cl.raw || cl.long_listing))
        throw usage_error(std::string(cl.raw ? "--raw" : "-l") + " and --json do not go together");
    if (cl.names_only && (cl.json || cl.raw || cl.long_listing))
        throw usage_error("--names goes with no other form of listing");
    const auto& ep = cl.ep;
    int status = 0;

    if (command == "ls") {
        if (rest.size() > 1)
            throw usage_error("Wrong number of arguments for ls (dhctl ls [-l] [PREFIX])");
        status = ls(cl, rest.empty() ? std::string() : rest[0], out);
    } else if (command == "get") {
        if (rest.empty())
            throw usage_error("Wrong number of arguments for get (dhctl get PATH...)");
        status = get_nodes(cl, rest, out, std::cerr);
    } else if (command == "set") {
        want(rest, 2, command, "set PATH VALUE");
        check_json_value(rest[0], rest[1]);
        print_member_values(
            parse(dhctl::request(ep, "PUT", "/v1/nodes/" + dhctl::encode_path(rest[0]), rest[1])),
            out);
    } else if (command == "reset") {
        want(rest, 1, command, "reset PATH");
        dhctl::request(ep, "DELETE", "/v1/nodes/" + dhctl::encode_path(rest[0]));
    } else if (command == "info") {
        want(rest, 1, command, "info PATH");
        out << pretty(parse(dhctl::request(ep, "GET", "/v1/info/" + dhctl::encode_path(rest[0]))))
            << '\n';
    } else if (command == "health") {
        want(rest, 0, command, "health");
        out << compact(parse(dhctl::request(ep, "GET", "/v1/health"))) << '\n';
    } else if (command == "history") {
        want(rest, 0, command, "history [--since N] [--prefix P]");
        std::string query;
        if (cl.since)
            query += "since=" + std::to_string(parse_number(*cl.since, "sequence number"));
        if (cl.prefix)
            query += (query.empty() ? "" : "&") + ("prefix=" + dhctl::encode_path(*cl.prefix));
        const auto answer =
            parse(dhctl::request(ep, "GET", "/v1/history" + (query.empty() ? "" : "?" + query)));
        if (!answer.IsObject() || !answer.HasMember("entries") || !answer["entries"].IsArray())
            throw dhctl_error(failure::daemon, -5, "Unexpected answer");
        for (const auto& entry : answer["entries"].GetArray()) out << compact(entry) << '\n';
    } else if (command == "watch") {
        if (rest.empty()) throw usage_error("watch needs at least one path (dhctl watch PATH...)");
        dhctl::watch(ep, rest, {cl.timestamps, cl.once}, out, std::cerr);
    } else if (command == "series") {
        want(rest, 1, command, "series PATH [--since MS] [--json]");
        if (rest[0].empty()) throw usage_error("series needs a node or folder path");
        std::optional<std::uint64_t> since;
        if (cl.since) since = parse_number(*cl.since, "time (milliseconds since 1970)");
        dhctl::series(ep, rest[0], since, cl.json, out, std::cerr);
    } else {
        throw usage_error("Unknown command " + command);
    }
    out.flush();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const int status = run(std::vector<std::string>(argv + 1, argv + argc), std::cout);
        // Output that could not be written (a full disk) is no success.
        if (!std::cout.flush()) throw std::runtime_error("Failed to write the output");
        return status;
    } catch (const dhctl_error& e) {
        std::cout.flush();
        if (e.kind == failure::daemon)
            std::cerr << "error " << e.code << ": " << e.what() << '\n';
        else
            std::cerr << "dhctl: " << e.what() << '\n';
        return static_cast<int>(e.kind);
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "dhctl: " << e.what() << '\n';
    }
    return 1;
}
