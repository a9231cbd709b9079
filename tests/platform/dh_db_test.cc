#include "platform/dh_api/dh_db.hh"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using dh::api::dh_error;

namespace {

struct recording_session : dh_session {
    void send_event(std::shared_ptr<const dh_event> e) override {
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
    }
    std::mutex mutex;
    std::vector<std::shared_ptr<const dh_event>> events;
};

// An event node whose value the test publishes by hand.
struct test_event_node : dh_db_event_node {
    using dh_db_event_node::dh_db_event_node;
    bool accesses_owner() override { return false; }
    void publish(int v) {
        auto doc = create_value_changed_event(get_path(0));
        doc.AddMember("value", v, doc.GetAllocator());
        send_event_impl(std::move(doc), false);
        get_db()->append_to_history(shared_from_this());
    }
};

struct test_leaf : dh_db_leaf_node {
    using dh_db_leaf_node::dh_db_leaf_node;
    bool accesses_owner() override { return false; }
};

rapidjson::Document parse(const std::string& s) {
    rapidjson::Document d;
    d.Parse(s.c_str());
    return d;
}

template <typename F>
void expect_dh_error(F&& f, int code, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no exception";
    } catch (const dh_error& e) {
        EXPECT_EQ(e.code, code);
        EXPECT_EQ(e.message, message);
    }
}

TEST(DhDb, SplitPath) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"data/photodiode/input/power", "power", "data/photodiode/input"},
        {"data/gain", "gain", "data"},
        {"gain", "gain", ""},
        {"", "", ""},
    };
    for (const auto& [path, name, parent] : cases) {
        const auto [n, p] = dh_db::split_path(path);
        EXPECT_EQ(n, name) << path;
        EXPECT_EQ(p, parent) << path;
    }
}

TEST(DhDb, ValidPath) {
    for (const char* ok : {"a", "data/gain", "alarms/lossOfSignal/severity"})
        EXPECT_TRUE(dh_db::valid_path(ok)) << ok;
    for (const char* bad : {"", "/a", "a/", "a//b", "a/./b", "../a", "a/.."})
        EXPECT_FALSE(dh_db::valid_path(bad)) << bad;
}

TEST(DhDb, AddFindAndListUnderPrefix) {
    dh_db db;
    for (const char* path : {"data/gain", "data/photodiode/input/power", "config/gain", "datax"}) {
        auto [name, parent] = dh_db::split_path(path);
        db.add_node(parent, std::make_shared<test_leaf>(name));
    }
    auto node = db.find_node("data/photodiode/input/power");
    ASSERT_TRUE(node);
    EXPECT_EQ(node->get_path(0), "data/photodiode/input/power");
    EXPECT_EQ(node->get_path(2), "input/power");
    EXPECT_EQ(node->get_db(), &db);
    EXPECT_FALSE(db.find_node("data/photodiode"));

    auto paths = [&db](const std::string& prefix) {
        std::vector<std::string> out;
        for (const auto& n : db.list_nodes(prefix)) out.push_back(n->get_path(0));
        return out;
    };
    EXPECT_EQ(paths("data"),
              (std::vector<std::string>{"data/gain", "data/photodiode/input/power"}));
    EXPECT_EQ(paths("data/"), paths("data"));
    EXPECT_EQ(paths("").size(), 4u);
    EXPECT_EQ(paths("data/gain"), std::vector<std::string>{"data/gain"});
}

TEST(DhDb, AddNodeRefusesDuplicatesAndBadPaths) {
    dh_db db;
    db.add_node("data", std::make_shared<test_leaf>("gain"));
    expect_dh_error([&] { db.add_node("data", std::make_shared<test_leaf>("gain")); }, -17,
                    "Node already exists: data/gain");
    expect_dh_error([&] { db.add_node("data/", std::make_shared<test_leaf>("x")); }, -22,
                    "Invalid node path: data//x");
    expect_dh_error([&] { db.add_node("data", std::make_shared<test_leaf>("..")); }, -22,
                    "Invalid node path: data/..");
    auto node = std::make_shared<test_leaf>("tilt");
    db.add_node("data", node);
    dh_db other;
    expect_dh_error([&] { other.add_node("data", node); }, -17,
                    "Node already in a database: data/tilt");
}

TEST(DhDb, LeafBaseOperationsAreNotSupported) {
    test_leaf leaf("x");
    rapidjson::Document doc;
    rapidjson::Value out(rapidjson::kObjectType), arg;
    const int code = dh::api::operation_not_supported_code;
    expect_dh_error([&] { leaf.get("x", doc.GetAllocator(), out); }, code,
                    "Operation not supported");
    expect_dh_error([&] { leaf.set("x", arg); }, code, "Operation not supported");
    expect_dh_error([&] { leaf.run("x", arg, doc.GetAllocator(), out); }, code,
                    "Operation not supported");
    expect_dh_error([&] { leaf.reset(); }, code, "Operation not supported");
    EXPECT_FALSE(leaf.subscription_supported());
    EXPECT_FALSE(leaf.write_returns_response());
}

TEST(DhDb, NodesForgetTheirDatabaseWhenItGoes) {
    auto node = std::make_shared<test_leaf>("gain");
    {
        dh_db db;
        db.add_node("data", node);
        EXPECT_EQ(node->get_db(), &db);
    }
    EXPECT_EQ(node->get_db(), nullptr);
}

TEST(DhDbEvents, BroadcastTakesNextSequenceSnapshotHasNone) {
    dh_db db;
    auto node = std::make_shared<test_event_node>("severity");
    db.add_node("alarms/los", node);
    auto a = std::make_shared<recording_session>();
    auto b = std::make_shared<recording_session>();
    rapidjson::Document scratch;
    rapidjson::Value out(rapidjson::kObjectType);
    std::unique_lock<std::recursive_mutex> no_lock;
    node->subscribe(a, "alarms/los/severity", scratch.GetAllocator(), out, no_lock);
    node->subscribe(b, "alarms/los/severity", scratch.GetAllocator(), out, no_lock);
    EXPECT_EQ(node->subscriber_count(), 2u);

    auto snap = node->create_value_changed_event("alarms/los/severity");
    snap.AddMember("value", 0, snap.GetAllocator());
    node->send_event_to_session_impl(std::move(snap), true, a);
    node->publish(1);
    node->unsubscribe(b);
    node->publish(0);

    ASSERT_EQ(a->events.size(), 3u);
    ASSERT_EQ(b->events.size(), 1u);
    EXPECT_EQ(a->events[1], b->events[0]) << "one serialisation shared by all subscribers";

    auto first = parse(a->events[0]->json);
    EXPECT_FALSE(first.HasMember("seq"));
    std::vector<std::string> names;
    for (const auto& m : first.GetObject()) names.emplace_back(m.name.GetString());
    EXPECT_EQ(names, (std::vector<std::string>{"event", "path", "time", "value"}));
    EXPECT_EQ(a->events[0]->seq, 0u);
    auto second = parse(a->events[1]->json);
    EXPECT_STREQ(second["event"].GetString(), "valueChanged");
    EXPECT_STREQ(second["path"].GetString(), "alarms/los/severity");
    EXPECT_EQ(second["seq"].GetUint64(), 1u);
    EXPECT_EQ(second["value"].GetInt(), 1);
    EXPECT_EQ(std::string(second["time"].GetString()).size(), 24u);  // 2026-12-16T13:56:27.123Z
    EXPECT_EQ(a->events[2]->seq, 2u);
}

TEST(DhDbEvents, ExpiredSessionsAreDropped) {
    dh_db db;
    auto node = std::make_shared<test_event_node>("n");
    db.add_node("x", node);
    rapidjson::Document scratch;
    rapidjson::Value out(rapidjson::kObjectType);
    std::unique_lock<std::recursive_mutex> no_lock;
    {
        auto gone = std::make_shared<recording_session>();
        node->subscribe(gone, "x/n", scratch.GetAllocator(), out, no_lock);
    }
    EXPECT_EQ(node->subscriber_count(), 0u);
    node->publish(3);  // must not touch the dead session
}

TEST(DhDbEvents, ErrorEventsEnterTheHistory) {
    dh_db db;
    auto node = std::make_shared<test_event_node>("caseTemperature");
    db.add_node("data", node);
    auto s = std::make_shared<recording_session>();
    rapidjson::Document scratch;
    rapidjson::Value out(rapidjson::kObjectType);
    std::unique_lock<std::recursive_mutex> no_lock;
    node->subscribe(s, "data/caseTemperature", scratch.GetAllocator(), out, no_lock);
    node->send_error_event(dh_error(-5, "get_case_temperature: response 'ERR'"));
    ASSERT_EQ(s->events.size(), 1u);
    EXPECT_TRUE(s->events[0]->is_error);
    auto ev = parse(s->events[0]->json);
    EXPECT_EQ(ev["error"]["code"].GetInt(), -5);
    EXPECT_STREQ(ev["error"]["message"].GetString(), "get_case_temperature: response 'ERR'");

    const auto history = db.history_since(0, "");
    ASSERT_EQ(history.size(), 1u);
    auto entry = parse(history[0].json);
    EXPECT_EQ(entry["seq"].GetUint64(), 1u);
    EXPECT_STREQ(entry["path"].GetString(), "data/caseTemperature");
    EXPECT_EQ(entry["error"]["code"].GetInt(), -5);
    EXPECT_FALSE(entry.HasMember("event"));
}

TEST(DhDbHistory, BoundedSinceAndPrefix) {
    dh_db db(3);
    auto a = std::make_shared<test_event_node>("a");
    auto b = std::make_shared<test_event_node>("b");
    db.add_node("data", a);
    db.add_node("config", b);
    for (int i = 1; i <= 5; ++i) (i % 2 ? a : b)->publish(i);  // seq 1..5

    auto seqs = [](const std::vector<dh_db::history_entry>& h) {
        std::vector<std::uint64_t> out;
        out.reserve(h.size());
        for (const auto& e : h) out.push_back(e.seq);
        return out;
    };
    EXPECT_EQ(seqs(db.history_since(0, "")), (std::vector<std::uint64_t>{3, 4, 5}));
    EXPECT_EQ(seqs(db.history_since(3, "")), (std::vector<std::uint64_t>{4, 5}));
    EXPECT_EQ(seqs(db.history_since(5, "")), std::vector<std::uint64_t>{});
    EXPECT_EQ(seqs(db.history_since(0, "data")), (std::vector<std::uint64_t>{3, 5}));
    auto last = parse(db.history_since(4, "")[0].json);
    EXPECT_EQ(last["value"].GetInt(), 5);

    // Recording the same event twice keeps one entry.
    db.append_to_history(a);
    EXPECT_EQ(db.history_since(0, "").size(), 3u);
}

// A leaf whose last change is whatever sequence number the test sets: lets a
// test record entries late and out of order.
struct scripted_entry_node : dh_db_leaf_node {
    using dh_db_leaf_node::dh_db_leaf_node;
    bool accesses_owner() override { return false; }
    dh_json_value export_history_entry(dh_json_allocator& alloc) const override {
        dh_json_value entry(rapidjson::kObjectType);
        entry.AddMember("seq", seq, alloc);
        entry.AddMember("path", dh_json_value(get_path(0).c_str(), alloc), alloc);
        // Longer than a slot's reserved room now and then, so that grown
        // slots move around the ring too.
        entry.AddMember(
            "value", dh_json_value(std::string(seq % 3 == 0 ? 300 : 5, 'x').c_str(), alloc), alloc);
        return entry;
    }
    std::uint64_t seq = 0;
};

// The history is a ring of fixed slots: entries recorded late take their
// place, the oldest goes when it is full, and each slot's text stays with its
// number when slots move.
TEST(DhDbHistory, RingKeepsTheNewestInOrder) {
    struct row {
        std::size_t capacity;
        std::vector<std::uint64_t> recorded;
        std::vector<std::uint64_t> kept;
    };
    const std::vector<row> rows = {
        {3, {1, 2, 3, 5, 4}, {3, 4, 5}},
        {3, {1, 2, 3, 4, 5, 6, 7}, {5, 6, 7}},
        {3, {5, 6, 7, 1}, {5, 6, 7}},                 // older than every kept one
        {4, {10, 20, 30, 15}, {10, 15, 20, 30}},      // late, not full
        {4, {1, 2, 3, 5, 6, 7, 4}, {4, 5, 6, 7}},     // late into a full ring
        {4, {1, 2, 3, 4, 5, 6, 3, 6}, {3, 4, 5, 6}},  // repeated
        {0, {1, 2}, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::Message()
                     << "capacity " << r.capacity << ", row of " << r.recorded.size());
        dh_db db(r.capacity);
        auto node = std::make_shared<scripted_entry_node>("n");
        db.add_node("data", node);
        for (auto seq : r.recorded) {
            node->seq = seq;
            db.append_to_history(node);
        }
        std::vector<std::uint64_t> kept;
        for (const auto& e : db.history_since(0, "")) {
            kept.push_back(e.seq);
            EXPECT_EQ(e.path, "data/n");
            auto doc = parse(e.json);
            EXPECT_EQ(doc["seq"].GetUint64(), e.seq);
            EXPECT_EQ(doc["value"].GetStringLength(), e.seq % 3 == 0 ? 300u : 5u);
        }
        EXPECT_EQ(kept, r.kept);
    }
}

// A node keeps its last change only: what it holds does not grow with the
// number of changes it has published, and is sized for one event (not a
// document's default 64-KiB pool, which every node would keep for good).
TEST(DhDbEvents, MemoryHeldDoesNotGrowWithPublishedChanges) {
    dh_db db(16);
    auto node = std::make_shared<test_event_node>("gain");
    db.add_node("config", node);
    for (int i = 0; i < 10; ++i) node->publish(i % 2);
    const std::size_t after_ten = node->retained_bytes();
    EXPECT_LE(after_ten, 1024u);
    for (int i = 0; i < 100000; ++i) node->publish(i % 2);
    EXPECT_LE(node->retained_bytes(), after_ten);
    EXPECT_EQ(parse(db.history_since(100009, "")[0].json)["value"].GetInt(), 1);
}

// Two publishers and a reader that follows the numbers it was given: every
// entry arrives exactly once and in order, although entries of the two nodes
// are numbered concurrently.
TEST(DhDbHistory, ReaderFollowingNextGetsEveryEntryOnceUnderConcurrentPublishers) {
    constexpr int per_node = 20000;
    constexpr std::size_t entries = std::size_t{2} * per_node;
    dh_db db(entries);
    auto a = std::make_shared<test_event_node>("a");
    auto b = std::make_shared<test_event_node>("b");
    db.add_node("data", a);
    db.add_node("data", b);

    std::vector<std::uint64_t> seen;
    std::thread reader([&] {
        std::uint64_t next = 0;
        while (seen.size() < entries) {
            for (const auto& e : db.history_since(next, "")) {
                seen.push_back(e.seq);
                next = e.seq;
            }
            std::this_thread::yield();
        }
    });
    std::thread pa([&] {
        for (int i = 0; i < per_node; ++i) a->publish(i);
    });
    std::thread pb([&] {
        for (int i = 0; i < per_node; ++i) b->publish(i);
    });
    pa.join();
    pb.join();
    reader.join();

    ASSERT_EQ(seen.size(), entries);
    for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i + 1) << "at " << i;
}

TEST(DhDb, RunIdIsSixteenHexDigitsAndDiffersBetweenDatabases) {
    dh_db one, two;
    EXPECT_EQ(one.run_id().size(), 16u);
    EXPECT_EQ(one.run_id().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(one.run_id(), two.run_id());
}

}  // namespace

namespace {

TEST(DhJsonText, NonFiniteNumbersAreWrittenAsNull) {
    rapidjson::Document doc(rapidjson::kObjectType);
    auto& a = doc.GetAllocator();
    doc.AddMember("nan", std::numeric_limits<double>::quiet_NaN(), a);
    doc.AddMember("inf", -std::numeric_limits<double>::infinity(), a);
    doc.AddMember("ok", 1.5, a);
    EXPECT_EQ(dh_json_to_string(doc), R"({"nan":null,"inf":null,"ok":1.5})");
}

TEST(DhJsonText, MalformedUtf8IsReplacedSoTheTextStaysValidJson) {
    rapidjson::Document doc(rapidjson::kObjectType);
    auto& a = doc.GetAllocator();
    const std::string garbage =
        "get_gain: response '\xff\xfe"
        "ok \xc3\xa9 \xe2\x82'";
    doc.AddMember("message", rapidjson::Value(garbage.c_str(), a), a);
    doc.AddMember("fine", "caf\xc3\xa9", a);
    const std::string text = dh_json_to_string(doc);
    EXPECT_EQ(text,
              "{\"message\":\"get_gain: response '\xEF\xBF\xBD\xEF\xBF\xBDok \xc3\xa9 "
              "\xEF\xBF\xBD\xEF\xBF\xBD'\",\"fine\":\"caf\xc3\xa9\"}");
    rapidjson::Document back;
    back.Parse<rapidjson::kParseValidateEncodingFlag>(text.c_str());
    EXPECT_FALSE(back.HasParseError());
}

}  // namespace
