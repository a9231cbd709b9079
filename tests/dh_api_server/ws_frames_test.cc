// The WebSocket session's frame layer over a socket that records its writes.
#include "api-server/ws_frame_stream.hh"

#include <gtest/gtest.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace net = boost::asio;
using boost::beast::error_code;
using dh_api_server::ws_frame_stream;

// Takes at most `room` bytes per write (0: all of them), or fails each one.
// Its writes without waiting would block unless `at_once`; its asynchronous
// writes read the buffers later, when they complete, as a socket's do when
// its send buffer was full.
class recording_socket {
  public:
    using executor_type = net::any_io_executor;
    explicit recording_socket(net::io_context& io) : executor_(io.get_executor()) {}

    executor_type get_executor() const { return executor_; }
    void non_blocking(bool on, error_code&) { non_blocking_mode = on; }

    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, error_code& ec) {
        EXPECT_TRUE(non_blocking_mode);
        if (!at_once) {
            ec = net::error::would_block;
            return 0;
        }
        ++writes;
        ec = failure;
        return ec ? 0 : take(buffers);
    }

    template <class Buffers, class Handler>
    void async_write_some(const Buffers& buffers, Handler&& handler) {
        ++writes;
        auto complete = [this, buffers, h = std::forward<Handler>(handler)]() mutable {
            const error_code ec = failure;
            const std::size_t n = ec ? 0 : take(buffers);
            std::move(h)(ec, n);
        };
        if (!hold) return net::post(executor_, std::move(complete));
        held = [c = std::make_shared<decltype(complete)>(std::move(complete))] { (*c)(); };
    }
    // Completes the write held back (a client that reads again).
    void release() {
        hold = false;
        net::post(executor_, std::exchange(held, {}));
    }

    std::size_t room = 0;
    bool at_once = false;
    bool hold = false;  // asynchronous writes wait for release()
    std::function<void()> held;
    bool non_blocking_mode = false;
    error_code failure;
    std::size_t writes = 0;
    std::string written;

  private:
    template <class Buffers>
    std::size_t take(const Buffers& buffers) {
        std::size_t n = net::buffer_size(buffers);
        if (room != 0 && n > room) n = room;
        std::string bytes(n, '\0');
        net::buffer_copy(net::buffer(bytes), buffers, n);
        written += bytes;
        return n;
    }

    executor_type executor_;
};

// The frames in `bytes`: opcode and payload of each (unmasked, as a server
// sends them).
struct frame {
    int opcode;
    std::string payload;
    bool operator==(const frame&) const = default;
};
std::vector<frame> parse_frames(const std::string& bytes) {
    std::vector<frame> frames;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const auto byte = [&](std::size_t i) {
            return static_cast<std::uint8_t>(bytes.at(at + i));
        };
        EXPECT_EQ(byte(0) & 0x80, 0x80) << "not final at " << at;
        std::uint64_t size = byte(1) & 0x7f;
        std::size_t header = 2;
        EXPECT_EQ(byte(1) & 0x80, 0) << "masked at " << at;
        if (size == 126) {
            size = (std::uint64_t{byte(2)} << 8) | byte(3);
            header = 4;
            EXPECT_GE(size, 126u);
        } else if (size == 127) {
            size = 0;
            for (int i = 0; i < 8; ++i) size = (size << 8) | byte(2 + static_cast<std::size_t>(i));
            header = 10;
            EXPECT_GT(size, 0xffffu);
        }
        frames.push_back({byte(0) & 0x0f, bytes.substr(at + header, size)});
        at += header + size;
    }
    EXPECT_EQ(at, bytes.size());
    return frames;
}

struct fixture {
    net::io_context io;
    ws_frame_stream<recording_socket> stream{recording_socket(io)};
    std::shared_ptr<int> owner = std::make_shared<int>(0);
    error_code flushed = net::error::would_block;
    fixture() {
        stream.set_owner(owner);
        stream.on_flushed([this](error_code ec) { flushed = ec; });
    }
    recording_socket& socket() { return stream.next_layer(); }

    // Flushes and runs until done; the flush's error.
    error_code flush() {
        flushed = net::error::would_block;
        stream.flush();
        io.run();
        io.restart();
        return flushed;
    }
    // Beast's kind of write, run until it completes.
    std::size_t beast_write(const std::string& bytes, error_code* error = nullptr) {
        std::size_t written = 0;
        stream.async_write_some(net::buffer(bytes), [&](error_code ec, std::size_t n) {
            written = n;
            if (error != nullptr) *error = ec;
        });
        io.run();
        io.restart();
        return written;
    }
};

std::shared_ptr<const std::string> text(std::string t) {
    return std::make_shared<const std::string>(std::move(t));
}

// Every header form, in one write while the socket takes it all, and the
// same bytes when it takes a few at a time.
TEST(WsFrames, QueuedTextsGoOutInOrderInAsFewWritesAsTheSocketTakes) {
    std::vector<std::string> texts;
    for (const std::size_t size : {0, 1, 125, 126, 127, 65535, 65536, 70000})
        texts.push_back(std::string(size, static_cast<char>('a' + texts.size())));
    for (int i = 0; i < 100; ++i) texts.push_back("{\"seq\":" + std::to_string(i) + "}");
    std::vector<frame> expected;
    expected.reserve(texts.size());
    for (const auto& t : texts) expected.push_back({1, t});

    for (const bool at_once : {false, true}) {
        for (const std::size_t room : {std::size_t{0}, std::size_t{7}}) {
            SCOPED_TRACE(testing::Message() << "room " << room << ", at once " << at_once);
            fixture f;
            f.socket().room = room;
            f.socket().at_once = at_once;
            for (const auto& t : texts) ASSERT_TRUE(f.stream.queue_text(text(t)));
            EXPECT_EQ(f.socket().writes, 0u) << "nothing is written before the flush";
            f.flushed = net::error::would_block;
            const bool done = f.stream.flush();
            f.io.run();
            EXPECT_EQ(parse_frames(f.socket().written), expected);
            EXPECT_EQ(f.stream.pending(), 0u);
            // Taken at once, all is written within the call, and no call
            // back follows; else the call back says it is written.
            EXPECT_EQ(done, at_once && room == 0);
            EXPECT_EQ(f.flushed, done ? error_code(net::error::would_block) : error_code());
            if (room == 0) {
                // 108 frames, at most 32 a write.
                EXPECT_EQ(f.socket().writes, 4u);
            } else {
                EXPECT_EQ(f.socket().writes, (f.socket().written.size() + room - 1) / room);
            }
        }
    }
}

// Beast's own frames (a pong, then the close) keep their place among the
// texts; after the close frame no text is taken.
TEST(WsFrames, BeastsFramesKeepTheirPlaceAndTheCloseFrameIsTheLast) {
    fixture f;
    f.socket().room = 3;
    ASSERT_TRUE(f.stream.queue_text(text("one")));
    const std::string pong("\x8a\x01p", 3);
    EXPECT_EQ(f.beast_write(pong), pong.size());
    ASSERT_TRUE(f.stream.queue_text(text("two")));
    const std::string close("\x88\x02\x03\xe9", 4);
    EXPECT_EQ(f.beast_write(close), close.size());
    EXPECT_FALSE(f.stream.queue_text(text("three")));
    EXPECT_TRUE(f.stream.flush()) << "Beast's writes took everything out";
    const std::vector<frame> expected{{1, "one"}, {10, "p"}, {1, "two"}, {8, "\x03\xe9"}};
    EXPECT_EQ(parse_frames(f.socket().written), expected);
}

// A frame of Beast's queued while a write is under way (one of 32 pieces,
// read by the socket later) goes out after what that write carries.
TEST(WsFrames, BeastsFrameDuringAWriteWaitsForIt) {
    fixture f;
    std::vector<frame> expected;
    for (int i = 0; i < 32; ++i) {
        const std::string t(200, static_cast<char>('A' + i));
        ASSERT_TRUE(f.stream.queue_text(text(t)));
        expected.push_back({1, t});
    }
    f.stream.flush();  // the first write is under way, not yet performed
    const std::string ping("\x89\x01q", 3);
    std::size_t copied = 0;
    f.stream.async_write_some(net::buffer(ping), [&](error_code, std::size_t n) { copied = n; });
    expected.push_back({9, "q"});
    f.io.run();
    EXPECT_EQ(copied, ping.size());
    EXPECT_EQ(f.flushed, error_code());
    EXPECT_EQ(parse_frames(f.socket().written), expected);
}

// Beast's write completes only once its bytes are written: while the socket
// does not take the texts before it, Beast waits, as on a bare socket.
TEST(WsFrames, BeastsWriteCompletesOnceWritten) {
    fixture f;
    f.socket().hold = true;
    ASSERT_TRUE(f.stream.queue_text(text("event")));
    f.stream.flush();
    const std::string pong("\x8a\x00", 2);
    bool done = false;
    f.stream.async_write_some(net::buffer(pong), [&](error_code ec, std::size_t n) {
        EXPECT_EQ(ec, error_code());
        EXPECT_EQ(n, pong.size());
        done = true;
    });
    f.io.poll();
    EXPECT_FALSE(done) << "completed while its bytes wait behind a write";
    EXPECT_EQ(f.stream.pending(), 2u);
    f.socket().release();
    f.io.run();
    EXPECT_TRUE(done);
    EXPECT_EQ(parse_frames(f.socket().written), (std::vector<frame>{{1, "event"}, {10, ""}}));
}

// A client that sends pings and never reads: once its socket is full, the
// pong waiting to be written stops the reading, so the client's pings wait in
// its own socket instead of the server's pongs piling up in memory.
TEST(WsFrames, AClientThatPingsAndNeverReadsIsNotReadOn) {
    using proto = net::local::stream_protocol;
    namespace websocket = boost::beast::websocket;
    struct session : std::enable_shared_from_this<session> {
        websocket::stream<ws_frame_stream<proto::socket>> ws;
        boost::beast::flat_buffer buffer;
        bool accepted = false;
        explicit session(proto::socket s) : ws(ws_frame_stream<proto::socket>(std::move(s))) {}
        void read() {
            ws.async_read(buffer, [self = shared_from_this()](error_code ec, std::size_t) {
                if (ec) return;
                self->buffer.clear();
                self->read();
            });
        }
    };
    net::io_context io;
    proto::socket client(io), server(io);
    net::local::connect_pair(client, server);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(server.native_handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    auto s = std::make_shared<session>(std::move(server));
    s->ws.next_layer().set_owner(s);
    s->ws.next_layer().on_flushed([](error_code) {});
    s->ws.async_accept([s](error_code ec) {
        ASSERT_EQ(ec, error_code());
        s->accepted = true;
        s->read();
    });
    net::write(client, net::buffer(std::string(
                           "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n")));
    while (!s->accepted) ASSERT_NE(io.run_one(), 0u);
    std::string answer;
    net::read_until(client, net::dynamic_buffer(answer), "\r\n\r\n");

    // Masked pings with 125 bytes each, as fast as the client's socket takes
    // them, the server running in between, until neither moves.
    std::string ping{'\x89', '\xfd', 0, 0, 0, 0};
    ping.append(125, 'p');
    client.non_blocking(true);
    constexpr std::size_t cap = 100'000;
    std::size_t sent = 0;
    std::size_t offset = 0;  // of a ping half taken, finished later
    for (;;) {
        std::size_t this_round = 0;
        error_code ec;
        while (sent < cap && !ec) {
            const std::size_t n = client.write_some(net::buffer(ping) + offset, ec);
            this_round += n;
            offset += n;
            if (offset == ping.size()) {
                offset = 0;
                ++sent;
            }
        }
        ASSERT_TRUE(!ec || ec == net::error::would_block) << ec.message();
        if (io.poll() == 0 && this_round == 0) break;
        if (sent == cap) break;
    }
    EXPECT_LT(sent, cap) << "every ping was read";
    EXPECT_LE(s->ws.next_layer().pending(), 2u);

    client.close();
    io.run();  // the server's write and read fail; its session ends
}

// A failed write fails the flush, refuses further texts and fails Beast's
// next write; the texts it held are let go.
TEST(WsFrames, AFailedWriteEndsTheStream) {
    for (const bool at_once : {false, true}) {
        SCOPED_TRACE(at_once);
        fixture f;
        f.socket().failure = net::error::broken_pipe;
        f.socket().at_once = at_once;
        auto held = text("lost");
        ASSERT_TRUE(f.stream.queue_text(held));
        EXPECT_EQ(f.flush(), net::error::broken_pipe);
        EXPECT_EQ(held.use_count(), 1);
        EXPECT_FALSE(f.stream.queue_text(text("after")));
        error_code ec;
        EXPECT_EQ(f.beast_write(std::string("\x89\x00", 2), &ec), 0u);
        EXPECT_EQ(ec, net::error::broken_pipe);
        EXPECT_EQ(f.socket().writes, 1u);
    }
}

// Without its owner the layer writes nothing (the session is going).
TEST(WsFrames, NothingIsWrittenOnceTheOwnerIsGone) {
    fixture f;
    f.owner.reset();
    ASSERT_TRUE(f.stream.queue_text(text("x")));
    f.stream.flush();
    f.io.run();
    EXPECT_EQ(f.socket().writes, 0u);
    EXPECT_EQ(f.flushed, net::error::would_block) << "no owner to call back either";
}

}  // namespace
