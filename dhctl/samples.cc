#include "dhctl/samples.hh"

#include "dhctl/json_text.hh"
#include "platform/msg_log/utc_time.hh"

#include <rapidjson/pointer.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>

namespace dhctl {

namespace {

// One element of a node's array in a /v1/series answer: [unix_ms, value], or
// for a sample whose read failed [unix_ms, {"code": code}].
struct entry {
    std::int64_t unix_ms = 0;
    const rapidjson::Value* value = nullptr;  // null for a failed sample
    int code = 0;
};

dhctl_error unexpected_answer() {
    return {failure::daemon, -5, "Unexpected answer"};
}

entry read_entry(const rapidjson::Value& e) {
    if (!e.IsArray() || e.Size() != 2 || !e[0].IsInt64()) throw unexpected_answer();
    if (e[1].IsObject()) {
        const auto code = e[1].FindMember("code");
        if (code == e[1].MemberEnd() || !code->value.IsInt()) throw unexpected_answer();
        return {e[0].GetInt64(), nullptr, code->value.GetInt()};
    }
    return {e[0].GetInt64(), &e[1], 0};
}

// The members every answer has: {"run", "interval", "series": {path: [...]}}.
struct series_answer {
    rapidjson::Document doc;
    std::string run;
    double interval = 0;  // seconds; 0: the daemon samples nothing

    const rapidjson::Value& series() const { return doc["series"]; }
};

series_answer read_answer(const std::string& body) {
    series_answer a;
    a.doc = parse(body);
    const auto& d = a.doc;
    if (!d.IsObject() || !d.HasMember("run") || !d["run"].IsString() || !d.HasMember("interval") ||
        !d["interval"].IsNumber() || !d.HasMember("series") || !d["series"].IsObject())
        throw unexpected_answer();
    for (const auto& node : d["series"].GetObject())
        if (!node.value.IsArray()) throw unexpected_answer();
    a.run = d["run"].GetString();
    a.interval = d["interval"].GetDouble();
    return a;
}

std::string series_target(const char* key, const std::string& path,
                          std::optional<std::uint64_t> since_ms) {
    std::string target = std::string("/v1/series?") + key + "=" + encode_path(path);
    if (since_ms) target += "&since=" + std::to_string(*since_ms);
    return target;
}

// What watch tells apart: a value by its JSON text, a failure by its code.
std::string sample_key(const entry& e) {
    return e.value != nullptr ? compact(*e.value) : "error " + std::to_string(e.code);
}

// A sample as the event a subscription would have sent for it, without a
// sequence number (samples are not in the history).
std::string sample_event(const std::string& path, const entry& e) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> w(buffer);
    const std::string time = utc_time(e.unix_ms);
    w.StartObject();
    w.Key("event");
    w.String(e.value != nullptr ? "valueChanged" : "error");
    w.Key("path");
    w.String(path.data(), static_cast<rapidjson::SizeType>(path.size()));
    w.Key("time");
    w.String(time.data(), static_cast<rapidjson::SizeType>(time.size()));
    if (e.value != nullptr) {
        w.Key("value");
        e.value->Accept(w);
    } else {
        w.Key("error");
        w.StartObject();
        w.Key("code");
        w.Int(e.code);
        w.Key("message");
        w.String("Sample failed");
        w.EndObject();
    }
    w.EndObject();
    return {buffer.GetString(), buffer.GetSize()};
}

// watch: the subscriptions, and the readings that cannot be subscribed
// followed by polling their series once per sampling interval.
class watcher {
  public:
    watcher(const endpoint& ep, const std::vector<std::string>& paths, bool timestamps,
            std::ostream& out)
        : session_(ep), paths_(paths), timestamps_(timestamps), out_(out) {}

    void run() {
        std::vector<std::string> requests;
        for (std::size_t n = 0; n < paths_.size(); ++n) {
            rapidjson::Document req(rapidjson::kObjectType);
            auto& a = req.GetAllocator();
            req.AddMember("id", static_cast<unsigned>(n), a);
            req.AddMember("op", "subscribe", a);
            req.AddMember("path", rapidjson::Value(paths_[n].c_str(), a), a);
            requests.push_back(compact(req));
        }
        session_.open(requests, [this](const std::string& message) { on_message(message); });
        session_.run();
    }

  private:
    // A reading followed through its samples.
    struct follower {
        std::string path;
        dhctl_error refusal;  // the subscription's answer, for a node that is not sampled
        bool answered = false;
        std::optional<std::int64_t> since_ms;  // the newest sample seen
        std::optional<std::string> printed;    // the key of the last sample printed
        // When an answer first left the node out.
        std::optional<std::chrono::steady_clock::time_point> missing_since;
    };

    void on_message(const std::string& message) {
        const auto doc = parse(message);
        if (!doc.IsObject()) return;
        if (const auto id = doc.FindMember("id"); id != doc.MemberEnd()) {
            on_answer(id->value, doc);
            return;
        }
        if (!doc.HasMember("event")) return;
        if (timestamps_) out_ << msg_log::utc_timestamp() << ' ';
        out_ << message << std::endl;
    }

    void on_answer(const rapidjson::Value& id, const rapidjson::Document& doc) {
        const auto error = doc.FindMember("error");
        if (error != doc.MemberEnd() && error->value.IsObject()) {
            const auto& e = error->value;
            const int code = e.HasMember("code") && e["code"].IsInt() ? e["code"].GetInt() : -5;
            const std::string message = e.HasMember("message") && e["message"].IsString()
                                            ? e["message"].GetString()
                                            : "Subscription failed";
            // Not supported: a reading without change events, which the
            // daemon samples.
            if (code != -95 || !id.IsUint() || id.GetUint() >= paths_.size())
                throw dhctl_error(failure::daemon, code, message);
            followers_.push_back(
                std::make_unique<follower>(follower{paths_[id.GetUint()],
                                                    dhctl_error(failure::daemon, code, message),
                                                    false,
                                                    {},
                                                    {},
                                                    {}}));
            poll(*followers_.back());
        } else {
            ++subscribed_;
        }
        // A session without subscriptions has nothing more to say.
        if (++answered_ == paths_.size() && subscribed_ == 0) session_.close_session();
    }

    void poll(follower& f) {
        std::optional<std::uint64_t> since;
        if (f.since_ms) since = static_cast<std::uint64_t>(std::max<std::int64_t>(*f.since_ms, 0));
        session_.get(series_target("path", f.path, since),
                     [this, &f](const dhctl_error* error, const std::string& body) {
                         if (error == nullptr) return on_series(f, body);
                         // A daemon that does not sample answers 404 here:
                         // the subscription's refusal says more.
                         if (!f.answered && error->kind == failure::daemon && error->code == -2)
                             throw f.refusal;
                         throw *error;
                     });
    }

    void on_series(follower& f, const std::string& body) {
        const auto answer = read_answer(body);
        if (!run_) {
            run_ = answer.run;
        } else if (*run_ != answer.run) {
            // The daemon restarted: its samples and times start anew.
            run_ = answer.run;
            const bool asked_since = f.since_ms.has_value();
            if (timestamps_) out_ << msg_log::utc_timestamp() << ' ';
            rapidjson::Document line(rapidjson::kObjectType);
            line.AddMember("event", "newRun", line.GetAllocator());
            line.AddMember("run", rapidjson::Value(answer.run.c_str(), line.GetAllocator()),
                           line.GetAllocator());
            out_ << compact(line) << std::endl;
            for (const auto& other : followers_) {
                other->answered = false;
                other->since_ms.reset();
                other->printed.reset();
            }
            // Times of the old run say nothing about the new one's samples.
            if (asked_since) return poll(f);
        }
        if (!(answer.interval > 0))
            throw dhctl_error(failure::daemon, -95,
                              f.path +
                                  " cannot be subscribed to, and the daemon samples no readings "
                                  "(sampling is off)");
        const auto period =
            std::max(std::chrono::milliseconds(1000),
                     std::chrono::milliseconds(std::llround(answer.interval * 1000)));
        const auto node = answer.series().FindMember(f.path.c_str());
        if (node == answer.series().MemberEnd()) {
            missing(f, period);
            session_.after(period, [this, &f] { poll(f); });
            return;
        }
        f.missing_since.reset();
        const auto samples = node->value.GetArray();
        if (!f.answered) {
            // The latest sample stands for the current value.
            f.answered = true;
            if (!samples.Empty()) {
                const auto latest = read_entry(samples[samples.Size() - 1]);
                print(f, latest);
                f.since_ms = latest.unix_ms;
            }
        } else {
            for (const auto& s : samples) {
                const auto e = read_entry(s);
                if (f.since_ms && e.unix_ms <= *f.since_ms) continue;
                f.since_ms = e.unix_ms;
                if (sample_key(e) != f.printed) print(f, e);
            }
        }
        session_.after(period, [this, &f] { poll(f); });
    }

    // The series left the node out: it holds no number or bool, or the
    // sampler has not reached it yet (it finds new nodes once per round). A
    // node that cannot even be read (a command) is refused at once, any
    // other once two rounds have passed without it.
    void missing(follower& f, std::chrono::milliseconds period) {
        const auto now = std::chrono::steady_clock::now();
        if (f.missing_since) {
            if (now - *f.missing_since >= 2 * period) throw f.refusal;
            return;
        }
        f.missing_since = now;
        session_.get("/v1/info/" + encode_path(f.path), [&f](const dhctl_error* error,
                                                             const std::string& body) {
            if (error != nullptr) throw *error;
            const auto info = parse(body);
            const auto* read = rapidjson::GetValueByPointer(info, "/capabilities/read");
            if (read == nullptr || !read->IsTrue()) throw f.refusal;
        });
    }

    void print(follower& f, const entry& e) {
        f.printed = sample_key(e);
        if (timestamps_) out_ << utc_time(e.unix_ms) << ' ';
        out_ << sample_event(f.path, e) << std::endl;
    }

    session session_;
    const std::vector<std::string>& paths_;
    const bool timestamps_;
    std::ostream& out_;
    std::size_t answered_ = 0;
    std::size_t subscribed_ = 0;
    std::vector<std::unique_ptr<follower>> followers_;
    std::optional<std::string> run_;
};

}  // namespace

std::string utc_time(std::int64_t unix_ms) {
    std::int64_t seconds = unix_ms / 1000;
    std::int64_t ms = unix_ms % 1000;
    if (ms < 0) {
        ms += 1000;
        --seconds;
    }
    const auto t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    // The buffer holds the longest stamp: the write cannot be cut short.
    static_cast<void>(std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms)));
    return buf;
}

void watch(const endpoint& ep, const std::vector<std::string>& paths, bool timestamps,
           std::ostream& out) {
    watcher(ep, paths, timestamps, out).run();
}

void series(const endpoint& ep, const std::string& path, std::optional<std::uint64_t> since_ms,
            bool json, std::ostream& out, std::ostream& err) {
    std::string body;
    series_answer answer;
    try {
        body = request(ep, "GET", series_target("path", path, since_ms));
        answer = read_answer(body);
    } catch (const dhctl_error& no_node) {
        if (no_node.kind != failure::daemon || no_node.code != -2) throw;
        // No node: a folder.
        try {
            body = request(ep, "GET", series_target("prefix", path, since_ms));
            answer = read_answer(body);
        } catch (const dhctl_error& e) {
            if (e.kind != failure::daemon) throw;
            throw no_node;
        }
        if (answer.series().ObjectEmpty()) throw no_node;
    }
    if (!(answer.interval > 0))
        err << "dhctl: the daemon samples no readings (sampling is off): only nodes with change "
               "events have entries\n";
    if (json) {
        out << body;
        if (body.empty() || body.back() != '\n') out << '\n';
        return;
    }
    for (const auto& node : answer.series().GetObject()) {
        const std::string_view name(node.name.GetString(), node.name.GetStringLength());
        for (const auto& s : node.value.GetArray()) {
            const auto e = read_entry(s);
            out << utc_time(e.unix_ms) << ' ' << name << ' ';
            if (e.value != nullptr)
                out << compact(*e.value) << '\n';
            else
                out << "error " << e.code << '\n';
        }
    }
}

}  // namespace dhctl
