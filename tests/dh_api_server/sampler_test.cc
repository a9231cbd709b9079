// The sampler: readings read once per round through their devices' lanes,
// kept in a bounded ring and answered as series with the changes of evented
// nodes; a device whose line does not answer is skipped, not waited for; a
// sample joins a client's queued read and never overlaps its device's
// operations.
#include "api-server/sampler.hh"
#include "api-server/metrics.hh"
#include "api-server/server_context.hh"
#include "framework/dh_api.hh"
#include "tests/dh_api_server/support/test_server.hh"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

namespace {

using namespace dh_test;
using dh_api_server::node_sampler;
using dh_api_server::server_context;

// A device: a level, a pin, a name, a reading that fails, and a reading that
// can be held at a gate.
class device {
  public:
    float level() {
        ++reads_;
        return level_.load();
    }
    bool pin() { return pin_.load(); }
    std::string name() { return "amp"; }
    float broken() { throw dh::api::dh_error(-5, "no answer"); }
    float gated() {
        std::unique_lock lock(mutex_);
        ++gated_calls_;
        ++waiting_;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        --waiting_;
        return 3.5f;
    }

    void set_level(float v) { level_ = v; }
    void set_pin(bool v) { pin_ = v; }
    unsigned int reads() const { return reads_.load(); }
    unsigned int gated_calls() {
        std::lock_guard lock(mutex_);
        return gated_calls_;
    }
    bool wait_waiting(unsigned int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] { return waiting_ >= n; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    std::atomic<float> level_{1.5f};
    std::atomic<bool> pin_{false};
    std::atomic<unsigned int> reads_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    unsigned int waiting_ = 0;
    unsigned int gated_calls_ = 0;
};

using namespace dh::api;

struct sampled_tree {
    dh_db db;
    std::shared_ptr<device> dev = std::make_shared<device>();
    std::shared_ptr<device> other = std::make_shared<device>();
    server_context ctx{db, "test", dh_api_limits{}, false};
    std::shared_ptr<dh_db_leaf_node> level, pin, broken, other_level, gated;
    std::shared_ptr<status_value<unsigned int>> state;

    explicit sampled_tree(bool with_gate = false) {
        level = volatile_value<&device::level>::create(db, "data/level", dev);
        pin = volatile_value<&device::pin>::create(db, "data/pin", dev);
        volatile_value<&device::name>::create(db, "data/name", dev);
        broken = volatile_value<&device::broken>::create(db, "data/broken", dev);
        other_level = volatile_value<&device::level>::create(db, "data/other", other);
        if (with_gate) gated = volatile_value<&device::gated>::create(db, "data/aGated", dev);
        state = status_value<unsigned int>::create(db, "alarms/state", 0, 0);
    }
    node_sampler& sampler() { return ctx.sampler(); }
    // One round, to its end on every device.
    bool full_round() {
        sampler().round();
        return eventually([&] { return sampler().devices_under_way() == 0; });
    }
    std::size_t samples(const std::shared_ptr<dh_db_leaf_node>& node) {
        return sampler().samples(node.get(), 0).size();
    }
    // Waits until every sampled node has `n` samples.
    bool wait_samples(std::size_t n) {
        return eventually([&] {
            return samples(level) >= n && samples(pin) >= n && samples(broken) >= n &&
                   samples(other_level) >= n;
        });
    }
    rapidjson::Document series(const std::string& query) {
        const bool prefix = query.starts_with("prefix=");
        const auto since_at = query.find("&since=");
        const std::string path = query.substr(query.find('=') + 1, since_at - query.find('=') - 1);
        const std::int64_t since =
            since_at == std::string::npos ? 0 : std::stoll(query.substr(since_at + 7));
        const auto result = dh_api_server::series_result(ctx, path, prefix, since);
        EXPECT_EQ(result.status, 200u) << result.json;
        return parse_json(result.json);
    }
};

TEST(Sampler, KeepsNumbersBoolsAndFailuresAndAnswersThemAsSeries) {
    sampled_tree t;
    ASSERT_TRUE(t.full_round());
    t.dev->set_level(2.25f);
    t.dev->set_pin(true);
    t.state->set_value(4);
    ASSERT_TRUE(t.full_round());
    ASSERT_TRUE(t.wait_samples(2));

    // A text reading is not sampled; an evented node is not either (it has
    // its changes).
    EXPECT_FALSE(t.sampler().sampled(t.db.find_node("data/name").get()));
    EXPECT_FALSE(t.sampler().sampled(t.state.get()));

    const auto all = t.series("prefix=");
    EXPECT_EQ(std::string(all["run"].GetString()), t.db.run_id());
    const auto& series = all["series"];
    EXPECT_FALSE(series.HasMember("data/name"));
    const auto& level = series["data/level"];
    ASSERT_EQ(level.Size(), 2u);
    EXPECT_DOUBLE_EQ(level[0][1].GetDouble(), 1.5);
    EXPECT_DOUBLE_EQ(level[1][1].GetDouble(), 2.25);
    EXPECT_LE(level[0][0].GetInt64(), level[1][0].GetInt64());
    EXPECT_TRUE(series["data/pin"][0][1].IsFalse());
    EXPECT_TRUE(series["data/pin"][1][1].IsTrue());
    // A failed sample stays, with its code, so a chart shows the gap.
    const auto& broken = series["data/broken"];
    ASSERT_EQ(broken.Size(), 2u);
    EXPECT_EQ(broken[1][1]["code"].GetInt(), -5);
    // The evented node answers its change from the history.
    const auto& state = series["alarms/state"];
    ASSERT_GE(state.Size(), 1u);
    EXPECT_EQ(state[state.Size() - 1][1].GetUint(), 4u);

    // Only what came after `since`; one node by its path.
    const std::int64_t first = level[0][0].GetInt64();
    const auto later = t.series("path=data/level&since=" + std::to_string(first));
    EXPECT_EQ(later["series"]["data/level"].Size(), level[1][0].GetInt64() > first ? 1u : 0u);
    EXPECT_EQ(dh_api_server::series_result(t.ctx, "data/none", false, 0).status, 404u);

    // The metrics page: the last sample's value and its age; a failing
    // reading has no value and its errors count.
    const std::string metrics = dh_api_server::metrics_text(t.ctx);
    EXPECT_NE(metrics.find("dh_node_value{path=\"data/level\"} 2.25\n"), std::string::npos);
    EXPECT_NE(metrics.find("dh_node_sample_age_seconds{path=\"data/level\"} "), std::string::npos);
    EXPECT_EQ(metrics.find("dh_node_value{path=\"data/broken\"}"), std::string::npos);
    EXPECT_NE(metrics.find("dh_node_read_errors_total{path=\"data/broken\"} 2\n"),
              std::string::npos);
    EXPECT_EQ(metrics.find("dh_node_sample_age_seconds{path=\"data/broken\"}"), std::string::npos);
    EXPECT_NE(metrics.find("dh_sample_rounds_total 2\n"), std::string::npos);

    // By number: "next" counts the samples taken (four nodes, two rounds),
    // and ?after= answers those taken since, whatever their times say.
    const std::uint64_t next = all["next"].GetUint64();
    EXPECT_EQ(next, 8u);
    t.dev->set_level(3.0f);
    ASSERT_TRUE(t.full_round());
    ASSERT_TRUE(t.wait_samples(3));
    const auto numbered = [&](std::uint64_t after) {
        const auto result = dh_api_server::series_result(t.ctx, "data/level", false, 0, after);
        EXPECT_EQ(result.status, 200u);
        return parse_json(result.json);
    };
    const auto since_next = numbered(next);
    ASSERT_EQ(since_next["series"]["data/level"].Size(), 1u);
    EXPECT_DOUBLE_EQ(since_next["series"]["data/level"][0][1].GetDouble(), 3.0);
    EXPECT_EQ(since_next["next"].GetUint64(), 12u);
    EXPECT_EQ(numbered(12)["series"]["data/level"].Size(), 0u);
}

TEST(Sampler, TheRingKeepsItsLastSamplesInOrder) {
    sampled_tree t;
    const std::size_t rounds = node_sampler::ring_capacity + 8;
    for (std::size_t i = 0; i < rounds; ++i) {
        t.dev->set_level(static_cast<float>(i));
        t.sampler().round();
        ASSERT_TRUE(eventually([&] { return t.sampler().devices_under_way() == 0; }));
    }
    EXPECT_EQ(t.sampler().skipped(), 0u);
    const auto kept = t.sampler().samples(t.level.get(), 0);
    ASSERT_EQ(kept.size(), node_sampler::ring_capacity);
    for (std::size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(kept[i].value, static_cast<double>(rounds - node_sampler::ring_capacity + i));
}

TEST(Sampler, ADeviceWhoseLineDoesNotAnswerIsSkippedAndTheOthersAreSampled) {
    sampled_tree t;
    auto line = t.ctx.serial_lines().line("/dev/ttyTEST", std::weak_ptr<const void>(t.dev));
    line->gave_up();
    ASSERT_TRUE(t.full_round());
    ASSERT_TRUE(t.wait_samples(1));
    // No read waited on the silent line; its readings failed with -5 at once.
    EXPECT_EQ(t.dev->reads(), 0u);
    EXPECT_EQ(t.other->reads(), 1u);
    EXPECT_EQ(t.sampler().samples(t.level.get(), 0).front().code, -5);
    EXPECT_EQ(t.sampler().samples(t.other_level.get(), 0).front().code, 0);
    EXPECT_EQ(t.sampler().skipped(), 1u);

    // The first good exchange (someone else's probe) ends it.
    line->exchange_done(std::chrono::milliseconds(1), true);
    ASSERT_TRUE(t.full_round());
    ASSERT_TRUE(t.wait_samples(2));
    EXPECT_EQ(t.dev->reads(), 1u);
    EXPECT_EQ(t.sampler().samples(t.level.get(), 0).back().code, 0);
    EXPECT_EQ(t.sampler().skipped(), 1u);
}

TEST(Sampler, JoinsAQueuedClientReadAndWaitsForItsDevicesRoundToEnd) {
    sampled_tree t(true);
    auto& lanes = t.ctx.lanes();
    std::atomic<int> answered{0};
    const auto client_read = [&] {
        auto op = std::make_shared<dh_api_server::node_op>();
        op->path = "data/aGated";
        op->nodes.push_back(t.gated);
        return lanes.submit(
            t.gated->owner_identity(), "data/aGated", t.gated.get(),
            [&t, op] {
                return dh_api_server::execute(t.db, {"test", ""}, *op, &t.ctx.readings());
            },
            [&answered](const dh_api_server::api_result&) { ++answered; });
    };
    // One client read runs (held at the gate), a second waits in the lane.
    ASSERT_EQ(client_read(), dh_api_server::owner_lanes::submitted::queued);
    ASSERT_TRUE(t.dev->wait_waiting(1));
    ASSERT_EQ(client_read(), dh_api_server::owner_lanes::submitted::queued);
    // The round reads the device's nodes one at a time, in path order: its
    // first read (data/aGated) joins the client's queued one. A second round
    // finds the device's round unfinished and skips it.
    t.sampler().round();
    ASSERT_TRUE(eventually([&] { return t.sampler().devices_under_way() == 1; }));
    t.sampler().round();
    EXPECT_EQ(t.sampler().skipped(), 1u);
    EXPECT_EQ(t.samples(t.level), 0u);
    t.dev->open();
    ASSERT_TRUE(t.wait_samples(1));
    EXPECT_EQ(answered.load(), 2);
    EXPECT_EQ(t.samples(t.gated), 1u);
    EXPECT_EQ(t.sampler().samples(t.gated.get(), 0).front().value, 3.5);
    // Two reads ran for three readers.
    EXPECT_EQ(t.dev->gated_calls(), 2u);
}

}  // namespace

namespace {

TEST(Series, IsServedOverHttpWithItsErrors) {
    dh_test::test_server server;
    server.tree().status->set_value(3);
    dh_test::client<net::ip::tcp> c(dh_test::tcp_endpoint(server.port()));
    const auto ok = c.get("/v1/series?path=data/status");
    ASSERT_EQ(ok.result_int(), 200) << ok.body();
    const auto doc = dh_test::parse_json(ok.body());
    EXPECT_EQ(doc["interval"].GetDouble(), 0.0);  // sampling is off by default
    EXPECT_EQ(doc["series"]["data/status"][0][1].GetUint(), 3u);
    const struct {
        const char* target;
        int status;
    } errors[] = {{"/v1/series", 400},
                  {"/v1/series?path=data/none", 404},
                  {"/v1/series?prefix=data/../x", 400},
                  {"/v1/series?path=data/status&since=-1", 400},
                  {"/v1/series?path=data/status&after=x", 400},
                  {"/v1/series?path=data/status&since=1&after=2", 400},
                  {"/v1/series?path=data/status&since=0&after=2", 400}};
    for (const auto& e : errors) EXPECT_EQ(c.get(e.target).result_int(), e.status) << e.target;
    EXPECT_EQ(c.request(http::verb::post, "/v1/series?path=data/status", "1").result_int(), 405);
}

}  // namespace
