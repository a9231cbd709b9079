// dhctl: command-line client of a device handler's API.
//
//     dhctl [--port N | --socket PATH] ls [PREFIX]
//                                      get PATH
//                                      set PATH JSON
//                                      reset PATH
//                                      info PATH
//                                      watch PATH...
//                                      history [--since N]
//
// Prints values, not HTTP. Exit status 0 on success; 1 with "error CODE:
// MESSAGE" on standard error otherwise.
#include "dhctl/client.hh"

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <charconv>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using dhctl::dhctl_error;

const char* const usage_text =
    "usage: dhctl [--port N | --socket PATH] COMMAND\n"
    "\n"
    "  ls [PREFIX]         every node under PREFIX with its value\n"
    "  get PATH            the node's value\n"
    "  set PATH JSON       writes the value (runs a command and prints its answer)\n"
    "  reset PATH          resets the node\n"
    "  info PATH           the node's description\n"
    "  watch PATH...       prints each event as one JSON line until interrupted\n"
    "  history [--since N] published changes after sequence number N\n"
    "\n"
    "  --port N            TCP port on 127.0.0.1 (default 9500)\n"
    "  --socket PATH       Unix socket of the daemon, e.g. /tmp/device_handlers/lumo\n";

dhctl_error usage_error(const std::string& what) {
    return dhctl_error(-22, what + " (dhctl --help for usage)");
}

std::string compact(const rapidjson::Value& v) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    v.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

std::string pretty(const rapidjson::Value& v) {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.SetIndent(' ', 2);
    v.Accept(writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

rapidjson::Document parse(const std::string& text) {
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    if (doc.HasParseError()) throw dhctl_error(-5, "The daemon answered no JSON");
    return doc;
}

std::uint64_t parse_number(const std::string& text, const char* what) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        throw usage_error(std::string("Invalid ") + what + ": " + text);
    return v;
}

// The answer {"path": value}: the value alone.
void print_member_values(const rapidjson::Document& answer, std::ostream& out) {
    if (!answer.IsObject()) return;
    for (const auto& m : answer.GetObject()) out << compact(m.value) << '\n';
}

void ls(const dhctl::endpoint& ep, const std::string& prefix, std::ostream& out) {
    std::string p = dhctl::encode_path(prefix);
    if (!p.empty() && p.back() != '/') p += '/';
    // Descriptions name every node; values come for the readable ones.
    const auto infos = parse(dhctl::request(ep, "GET", "/v1/info/" + p));
    const auto listing = parse(dhctl::request(ep, "GET", "/v1/nodes/" + p));
    if (!infos.IsObject() || !listing.IsObject()) throw dhctl_error(-5, "Unexpected answer");
    const auto& values = listing["values"];
    const auto& errors = listing["errors"];
    for (const auto& node : infos.GetObject()) {
        out << node.name.GetString();
        if (auto v = values.FindMember(node.name); v != values.MemberEnd()) {
            out << ' ' << compact(v->value);
        } else if (auto e = errors.FindMember(node.name); e != errors.MemberEnd()) {
            out << " (error " << e->value["code"].GetInt() << ": "
                << e->value["message"].GetString() << ')';
        }
        out << '\n';
    }
}

int run(const std::vector<std::string>& args, std::ostream& out) {
    dhctl::endpoint ep;
    std::size_t i = 0;
    bool port_given = false;
    for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
        const std::string& opt = args[i];
        if (opt == "--help") {
            out << usage_text;
            return 0;
        }
        std::string value;
        std::string name = opt;
        if (const auto eq = opt.find('='); eq != std::string::npos) {
            name = opt.substr(0, eq);
            value = opt.substr(eq + 1);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            throw usage_error("Missing value for " + opt);
        }
        if (name == "--port") {
            const auto port = parse_number(value, "port");
            if (port == 0 || port > 65535) throw usage_error("Invalid port: " + value);
            ep.port = static_cast<unsigned short>(port);
            port_given = true;
        } else if (name == "--socket") {
            ep.socket_path = value;
        } else {
            throw usage_error("Unknown option " + name);
        }
    }
    if (port_given && !ep.socket_path.empty()) throw usage_error("Give either --port or --socket");
    if (i == args.size()) throw usage_error("Missing command");
    const std::string command = args[i++];
    const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    auto want = [&](std::size_t n) {
        if (rest.size() != n) throw usage_error("Wrong number of arguments for " + command);
    };

    if (command == "ls") {
        if (rest.size() > 1) throw usage_error("Wrong number of arguments for ls");
        ls(ep, rest.empty() ? std::string() : rest[0], out);
    } else if (command == "get") {
        want(1);
        print_member_values(
            parse(dhctl::request(ep, "GET", "/v1/nodes/" + dhctl::encode_path(rest[0]))), out);
    } else if (command == "set") {
        want(2);
        print_member_values(
            parse(dhctl::request(ep, "PUT", "/v1/nodes/" + dhctl::encode_path(rest[0]), rest[1])),
            out);
    } else if (command == "reset") {
        want(1);
        dhctl::request(ep, "DELETE", "/v1/nodes/" + dhctl::encode_path(rest[0]));
    } else if (command == "info") {
        want(1);
        out << pretty(parse(dhctl::request(ep, "GET", "/v1/info/" + dhctl::encode_path(rest[0]))))
            << '\n';
    } else if (command == "history") {
        std::string target = "/v1/history";
        if (rest.size() == 2 && rest[0] == "--since")
            target += "?since=" + std::to_string(parse_number(rest[1], "sequence number"));
        else if (rest.size() == 1 && rest[0].rfind("--since=", 0) == 0)
            target +=
                "?since=" + std::to_string(parse_number(rest[0].substr(8), "sequence number"));
        else if (!rest.empty())
            throw usage_error("Wrong arguments for history");
        const auto answer = parse(dhctl::request(ep, "GET", target));
        for (const auto& entry : answer["entries"].GetArray()) out << compact(entry) << '\n';
    } else if (command == "watch") {
        if (rest.empty()) throw usage_error("watch needs at least one path");
        std::vector<std::string> requests;
        for (std::size_t n = 0; n < rest.size(); ++n) {
            rapidjson::Document req(rapidjson::kObjectType);
            auto& a = req.GetAllocator();
            req.AddMember("id", static_cast<unsigned>(n), a);
            req.AddMember("op", "subscribe", a);
            req.AddMember("path", rapidjson::Value(rest[n].c_str(), a), a);
            requests.push_back(compact(req));
        }
        dhctl::watch(ep, requests, [&out](const std::string& message) {
            const auto doc = parse(message);
            if (!doc.IsObject()) return;
            if (auto error = doc.FindMember("error");
                doc.HasMember("id") && error != doc.MemberEnd())
                throw dhctl_error(error->value["code"].GetInt(),
                                  error->value["message"].GetString());
            if (doc.HasMember("event")) out << message << std::endl;
        });
    } else {
        throw usage_error("Unknown command " + command);
    }
    out.flush();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc), std::cout);
    } catch (const dhctl_error& e) {
        std::cout.flush();
        std::cerr << "error " << e.code << ": " << e.what() << '\n';
    } catch (const std::exception& e) {
        std::cout.flush();
        std::cerr << "error -1: " << e.what() << '\n';
    }
    return 1;
}
