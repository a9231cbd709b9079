#include "dhctl/watch.hh"

#include "dhctl/json_text.hh"
#include "dhctl/samples.hh"
#include "platform/msg_log/utc_time.hh"

#include <rapidjson/pointer.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

namespace dhctl {

namespace {

using std::chrono::milliseconds;

// The wait before a reconnection: the first one after this long, each next
// one after twice the wait before, at most the longest.
constexpr milliseconds first_retry{200};
constexpr milliseconds longest_retry{5000};

milliseconds next_retry(milliseconds wait) {
    return std::min(wait * 2, longest_retry);
}

dhctl_error unexpected_answer() {
    return {failure::daemon, -5, "Unexpected answer"};
}

std::string string_member(const rapidjson::Value& v, const char* name) {
    if (!v.IsObject()) throw unexpected_answer();
    const auto it = v.FindMember(name);
    if (it == v.MemberEnd() || !it->value.IsString()) throw unexpected_answer();
    return {it->value.GetString(), it->value.GetStringLength()};
}

// A place in a run's events: where a stream resumes.
struct position {
    std::string run;
    std::uint64_t seq = 0;
};

// An event id "RUN-SEQ"; nothing for any other.
std::optional<position> parse_event_id(const std::string& id) {
    const auto dash = id.rfind('-');
    if (dash == std::string::npos || dash == 0) return std::nullopt;
    position p{id.substr(0, dash), 0};
    const char* first = id.data() + dash + 1;
    const char* last = id.data() + id.size();
    const auto [end, ec] = std::from_chars(first, last, p.seq);
    if (first == last || ec != std::errc() || end != last) return std::nullopt;
    return p;
}

// What watch tells apart: a value by its JSON text, a failure by its code.
std::string sample_key(const sample& e) {
    return e.value != nullptr ? compact(*e.value) : "error " + std::to_string(e.code);
}

// A sample as the event a subscription would have sent for it, without a
// sequence number (samples are not in the history).
std::string sample_event(const std::string& path, const sample& e) {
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

// The event stream of the nodes that publish changes, and the readings that
// cannot be subscribed followed by polling their series once per sampling
// interval, all on the session's thread.
class watcher {
  public:
    watcher(const endpoint& ep, const std::vector<std::string>& paths, const watch_options& options,
            std::ostream& out, std::ostream& err)
        : ep_(ep), session_(ep), options_(options), out_(out), err_(err) {
        for (const auto& p : paths)
            if (std::find(subscribed_.begin(), subscribed_.end(), p) == subscribed_.end())
                subscribed_.push_back(p);
    }

    void run() {
        connect();
        session_.run();
    }

  private:
    // A reading followed through its samples.
    struct follower {
        follower(std::string path_, dhctl_error refusal_)
            : path(std::move(path_)), refusal(std::move(refusal_)) {}
        std::string path;
        dhctl_error refusal;  // the stream's answer for it, for a node that is not sampled
        std::string run;      // the run the members below belong to
        bool answered = false;
        std::optional<std::int64_t> since_ms;  // the newest sample seen
        // The answer's "next": samples after it are new, whatever the wall
        // clock did (a daemon whose clock was set back stamps them earlier).
        std::optional<std::uint64_t> after;
        std::optional<std::string> printed;  // the key of the last sample printed
        // When an answer first left the node out.
        std::optional<std::chrono::steady_clock::time_point> missing_since;
        milliseconds retry = first_retry;
    };

    // The stream's way in: the daemon's run (from its health), and for a
    // stream that cannot resume, the run's newest sequence number before the
    // new subscription (from the history), which stands for the snapshots
    // until an event with an id comes. A change published between that
    // answer and the subscription may thus come twice after a reconnection,
    // but none is missed.
    void connect() {
        const unsigned int attempt = ++attempt_;
        session_.get(
            "/v1/health", [this, attempt](const dhctl_error* error, const std::string& body) {
                if (attempt != attempt_) return;
                if (error != nullptr) return connect_failed(*error);
                reached_ = true;
                const std::string run = string_member(parse(body), "run");
                note_run(run);
                if (resume_ && resume_->run == run) return open(true);
                resume_.reset();
                session_.get("/v1/history", [this, attempt](const dhctl_error* history_error,
                                                            const std::string& history) {
                    if (attempt != attempt_) return;
                    if (history_error != nullptr) return connect_failed(*history_error);
                    const auto answer = parse(history);
                    const std::string history_run = string_member(answer, "run");
                    const auto next = answer.FindMember("next");
                    if (next == answer.MemberEnd() || !next->value.IsUint64())
                        throw unexpected_answer();
                    note_run(history_run);
                    resume_ = position{history_run, next->value.GetUint64()};
                    open(false);
                });
            });
    }

    // resume: after resume_ (Last-Event-ID); else a new subscription.
    void open(bool resume) {
        std::string target = "/v1/events";
        for (std::size_t i = 0; i < subscribed_.size(); ++i)
            target += (i == 0 ? "?path=" : "&path=") + encode_path(subscribed_[i]);
        streaming_ = true;
        session_.open_stream(
            target, resume ? resume_->run + "-" + std::to_string(resume_->seq) : std::string(),
            [this] {
                retry_ = first_retry;
                back_online();
            },
            [this](const stream_event& e) { on_event(e); },
            [this, resume](const dhctl_error& error) { on_end(resume, error); });
    }

    void on_event(const stream_event& e) {
        if (const auto p = parse_event_id(e.id)) {
            resume_ = *p;
            // A daemon restarted between its health answer and the stream's
            // opening: the stream is the new run's.
            note_run(p->run);
        }
        if (e.data.empty()) return;
        stamp_receipt();
        print_line(e.data);
    }

    void on_end(bool resumed, const dhctl_error& error) {
        streaming_ = false;
        if (error.kind == failure::daemon) {
            // A node that publishes no changes: a reading, followed through
            // its samples; the others go on in a stream of their own.
            static const std::string not_supported = "Subscription not supported: ";
            const std::string message = error.what();
            if (error.code == -95 && message.rfind(not_supported, 0) == 0) {
                const auto it = std::find(subscribed_.begin(), subscribed_.end(),
                                          message.substr(not_supported.size()));
                if (it != subscribed_.end()) {
                    const std::string path = *it;
                    subscribed_.erase(it);
                    if (!subscribed_.empty()) open(resumed);
                    follow(path, error);
                    return;
                }
            }
            throw error;
        }
        connect_failed(error);
    }

    void connect_failed(const dhctl_error& error) {
        if (error.kind == failure::daemon) throw error;
        connection_lost(error);
        session_.after(retry_, [this] { connect(); });
        retry_ = next_retry(retry_);
    }

    // Until the daemon first answered, and with --once, a daemon that cannot
    // be reached ends the watch. Otherwise the first failure of an outage is
    // told.
    void connection_lost(const dhctl_error& error) {
        if (options_.once || !reached_) throw error;
        if (lost_) return;
        lost_ = true;
        err_ << "dhctl: " << error.what() << "; reconnecting" << std::endl;
    }

    void back_online() {
        reached_ = true;
        if (!lost_) return;
        lost_ = false;
        err_ << "dhctl: Reconnected to the daemon at " << ep_.name() << std::endl;
    }

    // Prints {"event":"newRun","run":R} when the daemon's run is not the one
    // seen before. A stream still open on the run before (a connection that
    // outlived its daemon) starts anew.
    void note_run(const std::string& run) {
        if (!run_) {
            run_ = run;
            return;
        }
        if (*run_ == run) return;
        run_ = run;
        rapidjson::Document line(rapidjson::kObjectType);
        line.AddMember("event", "newRun", line.GetAllocator());
        line.AddMember("run", rapidjson::Value(run.c_str(), line.GetAllocator()),
                       line.GetAllocator());
        stamp_receipt();
        print_line(compact(line));
        if (streaming_ && resume_ && resume_->run != run) {
            session_.close_stream();
            streaming_ = false;
            connect();
        }
    }

    void stamp_receipt() {
        if (options_.timestamps) out_ << msg_log::utc_timestamp() << ' ';
    }

    void follow(const std::string& path, const dhctl_error& refusal) {
        followers_.push_back(std::make_unique<follower>(path, refusal));
        poll(*followers_.back());
    }

    void poll(follower& f) {
        std::optional<std::uint64_t> since;
        if (f.since_ms) since = static_cast<std::uint64_t>(std::max<std::int64_t>(*f.since_ms, 0));
        session_.get(series_target("path", f.path, since, f.after),
                     [this, &f](const dhctl_error* error, const std::string& body) {
                         if (error == nullptr) return on_series(f, body);
                         if (error->kind == failure::daemon) {
                             // A daemon that does not sample answers 404
                             // here: the stream's refusal says more.
                             if (!f.answered && error->code == -2) throw f.refusal;
                             throw *error;
                         }
                         connection_lost(*error);
                         session_.after(f.retry, [this, &f] { poll(f); });
                         f.retry = next_retry(f.retry);
                     });
    }

    void on_series(follower& f, const std::string& body) {
        const auto answer = read_series_answer(body);
        f.retry = first_retry;
        back_online();
        note_run(answer.run);
        if (f.run != answer.run) {
            // The first answer, or the daemon restarted: its samples and
            // times start anew.
            const bool asked_since = f.since_ms.has_value() || f.after.has_value();
            f.run = answer.run;
            f.answered = false;
            f.since_ms.reset();
            f.after.reset();
            f.printed.reset();
            f.missing_since.reset();
            // Times of the old run say nothing about the new one's samples.
            if (asked_since) return poll(f);
        }
        if (!(answer.interval > 0))
            throw dhctl_error(failure::daemon, -95,
                              f.path +
                                  " cannot be subscribed to, and the daemon samples no readings "
                                  "(sampling is off)");
        const auto period =
            std::max(milliseconds(1000), milliseconds(std::llround(answer.interval * 1000)));
        const auto node = answer.series().FindMember(f.path.c_str());
        if (node == answer.series().MemberEnd()) {
            missing(f, period);
            session_.after(period, [this, &f] { poll(f); });
            return;
        }
        f.missing_since.reset();
        f.after = answer.next;
        const auto samples = node->value.GetArray();
        if (!f.answered) {
            // The latest sample stands for the current value.
            f.answered = true;
            if (!samples.Empty()) {
                const auto latest = read_sample(samples[samples.Size() - 1]);
                print(f, latest);
                f.since_ms = latest.unix_ms;
            }
        } else {
            for (const auto& s : samples) {
                const auto e = read_sample(s);
                // Asked by number, every sample is new; by time, those at
                // or before the newest seen are not.
                if (!answer.next && f.since_ms && e.unix_ms <= *f.since_ms) continue;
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
    void missing(follower& f, milliseconds period) {
        const auto now = std::chrono::steady_clock::now();
        if (f.missing_since) {
            if (now - *f.missing_since >= 2 * period) throw f.refusal;
            return;
        }
        f.missing_since = now;
        session_.get("/v1/info/" + encode_path(f.path), [this, &f](const dhctl_error* error,
                                                                   const std::string& body) {
            if (error != nullptr) {
                // A daemon gone meanwhile: the next poll finds it.
                if (error->kind == failure::daemon || options_.once) throw *error;
                return;
            }
            const auto info = parse(body);
            const auto* read = rapidjson::GetValueByPointer(info, "/capabilities/read");
            if (read == nullptr || !read->IsTrue()) throw f.refusal;
        });
    }

    // Writes one line of output, flushed; output that cannot be written (a
    // full disk) ends the watch.
    void print_line(std::string_view line) {
        out_ << line << std::endl;
        if (!out_) throw std::runtime_error("Failed to write the output");
    }

    void print(follower& f, const sample& e) {
        f.printed = sample_key(e);
        if (options_.timestamps) out_ << utc_time(e.unix_ms) << ' ';
        print_line(sample_event(f.path, e));
    }

    const endpoint ep_;
    session session_;
    const watch_options options_;
    std::ostream& out_;
    std::ostream& err_;
    std::vector<std::string> subscribed_;  // the paths of the stream
    std::vector<std::unique_ptr<follower>> followers_;
    std::optional<std::string> run_;    // the daemon's run, as last told
    std::optional<position> resume_;    // where the stream resumes
    unsigned int attempt_ = 0;          // the current connection attempt
    milliseconds retry_ = first_retry;  // the wait before the next attempt
    bool streaming_ = false;            // a stream is open or being opened
    bool reached_ = false;              // the daemon answered once
    bool lost_ = false;                 // the loss of the daemon was told
};

}  // namespace

void watch(const endpoint& ep, const std::vector<std::string>& paths, const watch_options& options,
           std::ostream& out, std::ostream& err) {
    watcher(ep, paths, options, out, err).run();
}

}  // namespace dhctl
