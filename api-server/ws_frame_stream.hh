// The layer between a WebSocket session's Beast stream and its socket: it
// writes the session's text messages itself, many frames in one write.
//
// Beast writes each message with a write of its own. A subscriber with many
// pending events (a burst, a client that was slow for a moment) would cost a
// system call per event; here the session queues its texts and they go out
// in as few writes as the socket takes, each frame's payload sent from the
// shared text it was queued with, not copied.
//
// Beast keeps running the connection on top of this layer: the handshake,
// reading (and answering the client's pings and close), its keep-alive pings
// and the closing handshake. Its writes are copied into the same queue, in
// order: Beast writes whole frames (its control frames are at most 127 bytes,
// its handshake answer a few hundred), so nothing of a data frame is ever
// written between two parts of one of Beast's. Each of its writes completes
// once its bytes are written, as on a bare socket: Beast answers a ping
// before it reads on, so a client that pings and does not read stops being
// read, instead of filling this queue with pongs. Once Beast has queued its
// close frame, texts are refused: a close frame is the last.
//
// Server role only: frames go out unmasked, uncompressed and unfragmented.
//
// Threading: everything runs on the socket's executor (the session's strand).
// Lifetime: a write under way (and a waiter's call) keeps the owner given to
// set_owner() alive, and through it this layer; without an owner nothing is
// written.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace dh_api_server {

// The frame header of an unmasked, final text frame of `size` bytes; returns
// the header's length (2, 4 or 10).
inline std::size_t ws_text_header(std::uint64_t size, std::array<std::uint8_t, 10>& out) {
    out[0] = 0x81;  // FIN, text
    if (size < 126) {
        out[1] = static_cast<std::uint8_t>(size);
        return 2;
    }
    if (size <= 0xffff) {
        out[1] = 126;
        out[2] = static_cast<std::uint8_t>(size >> 8);
        out[3] = static_cast<std::uint8_t>(size);
        return 4;
    }
    out[1] = 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
    return 10;
}

template <class Socket>
class ws_frame_stream {
  public:
    using next_layer_type = Socket;
    using executor_type = typename Socket::executor_type;
    // Pieces gathered into one write: two buffers each, as many as one
    // system call takes (Asio passes up to 64).
    static constexpr std::size_t max_pieces_per_write = 32;
    // The queue's room kept between writes; a burst's is given back.
    static constexpr std::size_t kept_pieces = 4;

    // The socket is made non-blocking: write_now() must not wait.
    explicit ws_frame_stream(Socket&& socket)
        : socket_(std::move(socket)), beast_wait_(socket_.get_executor()) {
        boost::beast::error_code ec;
        socket_.non_blocking(true, ec);
        if (ec) failed_ = ec;
    }

    executor_type get_executor() noexcept { return socket_.get_executor(); }
    Socket& next_layer() noexcept { return socket_; }
    const Socket& next_layer() const noexcept { return socket_; }

    // What a write under way keeps alive.
    void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }

    // Queues a text message; false (and nothing queued) once the close frame
    // is queued or a write failed. `text` is kept until it is written.
    bool queue_text(std::shared_ptr<const std::string> text) {
        if (closed_for_texts_ || failed_) return false;
        piece p;
        p.header_size = static_cast<std::uint8_t>(ws_text_header(text->size(), p.header));
        p.payload = std::move(text);
        queued_.push_back(std::move(p));
        ++queued_total_;
        return true;
    }

    // A write failed: nothing more is written.
    bool failed() const noexcept { return static_cast<bool>(failed_); }

    // Called once everything queued by a flush() is written, or a write
    // failed; set once, before the first flush.
    void on_flushed(std::function<void(boost::beast::error_code)> handler) {
        on_flushed_ = std::move(handler);
    }
    // Writes what is queued. True when the socket took it all at once;
    // otherwise the rest is written as the socket takes it, and on_flushed
    // follows (never from within this call).
    bool flush() {
        if (!writing_ && !failed_ && !owner_.expired() && write_now()) return true;
        flush_waiting_ = true;
        pump(false);
        return false;
    }

    // Pieces queued and not yet written (Beast's included).
    std::size_t pending() const noexcept { return writing_pieces_.size() + queued_.size(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        return socket_.async_read_some(buffers, std::forward<Token>(token));
    }

    // Beast's own writes: copied and queued in order; completed once written
    // (at once while the socket takes them). Beast has one write at a time.
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
            [this](auto handler, const Buffers& bufs) {
                const std::size_t size = boost::asio::buffer_size(bufs);
                if (!failed_ && size != 0) {
                    auto copy = std::make_shared<std::string>(size, '\0');
                    boost::asio::buffer_copy(boost::asio::buffer(*copy), bufs);
                    // 0x88: a final close frame.
                    if (static_cast<std::uint8_t>((*copy)[0]) == 0x88) closed_for_texts_ = true;
                    piece p;
                    p.payload = std::move(copy);
                    queued_.push_back(std::move(p));
                    beast_mark_ = ++queued_total_;
                    if (!writing_ && !owner_.expired()) write_now();
                    if (!failed_ && written_total_ < beast_mark_ && !owner_.expired()) {
                        // The wait is an operation of the io_context: one
                        // destroyed with it lets Beast's handler (and the
                        // session it holds) go.
                        beast_waiting_ = true;
                        beast_wait_.expires_at(std::chrono::steady_clock::time_point::max());
                        const auto ex =
                            boost::asio::get_associated_executor(handler, socket_.get_executor());
                        beast_wait_.async_wait(boost::asio::bind_executor(
                            ex,
                            [this, size, h = std::move(handler)](boost::beast::error_code) mutable {
                                const boost::beast::error_code ec = failed_;
                                std::move(h)(ec, ec ? std::size_t{0} : size);
                            }));
                        pump(false);
                        return;
                    }
                }
                boost::beast::error_code ec = failed_;
                // Without an owner nothing is written.
                if (!ec && size != 0 && written_total_ < beast_mark_)
                    ec = boost::asio::error::operation_aborted;
                boost::asio::post(socket_.get_executor(),
                                  boost::beast::bind_front_handler(std::move(handler), ec,
                                                                   ec ? std::size_t{0} : size));
            },
            token, buffers);
    }

    // The end of the closing handshake: what is queued (the close frame
    // above all) goes out before the socket is torn down.
    template <class Handler>
    friend void async_teardown(boost::beast::role_type role, ws_frame_stream& stream,
                               Handler&& handler) {
        // Beast's handler may be move-only: the waiter holds it shared.
        auto h = std::make_shared<std::decay_t<Handler>>(std::forward<Handler>(handler));
        stream.drain_waiter_ = [&stream, role, h](boost::beast::error_code) {
            boost::beast::websocket::async_teardown(role, stream.socket_, std::move(*h));
        };
        stream.pump(false);
    }

  private:
    // A text's frame (its header here, the text shared), or bytes of Beast's
    // (header_size 0).
    struct piece {
        std::shared_ptr<const std::string> payload;
        std::array<std::uint8_t, 10> header{};
        std::uint8_t header_size = 0;

        boost::asio::const_buffer part(std::size_t i) const {
            return i == 0 ? boost::asio::const_buffer(header.data(), header_size)
                          : boost::asio::buffer(*payload);
        }
        std::size_t size() const { return header_size + payload->size(); }
    };

    // The buffers of the first `count` pieces, less the `skip` bytes of the
    // first that are written, read from the pieces in place.
    class pending_buffers {
      public:
        class iterator {
          public:
            using value_type = boost::asio::const_buffer;
            using difference_type = std::ptrdiff_t;
            using pointer = const value_type*;
            using reference = value_type;
            using iterator_category = std::forward_iterator_tag;

            iterator() = default;
            iterator(const pending_buffers* seq, std::size_t at) : seq_(seq), at_(at) {}
            value_type operator*() const {
                const piece& p = (*seq_->pieces_)[at_ / 2];
                const boost::asio::const_buffer b = p.part(at_ % 2);
                if (at_ >= 2) return b;
                // The first piece: its written bytes left out.
                const std::size_t before = at_ == 0 ? 0 : p.header_size;
                const std::size_t skip = seq_->skip_ > before ? seq_->skip_ - before : 0;
                return b + skip;
            }
            iterator& operator++() {
                ++at_;
                return *this;
            }
            iterator operator++(int) {
                iterator old = *this;
                ++at_;
                return old;
            }
            bool operator==(const iterator& other) const { return at_ == other.at_; }

          private:
            const pending_buffers* seq_ = nullptr;
            std::size_t at_ = 0;
        };

        pending_buffers(const std::vector<piece>& pieces, std::size_t count, std::size_t skip)
            : pieces_(&pieces), count_(count), skip_(skip) {}
        iterator begin() const { return {this, 0}; }
        iterator end() const { return {this, 2 * count_}; }

      private:
        const std::vector<piece>* pieces_;
        std::size_t count_;
        std::size_t skip_;
    };

    // Starts the next write, or tells the waiters that all is written.
    // `completing`: called from a write's completion, where the waiters may
    // be called at once.
    void pump(bool completing) {
        if (writing_) return;
        const auto owner = owner_.lock();
        if (!owner) return;
        if (writing_pieces_.empty()) writing_pieces_.swap(queued_);
        if (writing_pieces_.empty() || failed_) {
            give_room_back();
            notify(owner, completing);
            return;
        }
        // Set once started (it never completes within the call): a call that
        // throws leaves no write counted as under way.
        socket_.async_write_some(
            pending_buffers(writing_pieces_, std::min(writing_pieces_.size(), max_pieces_per_write),
                            sent_),
            [this, owner](boost::beast::error_code ec, std::size_t n) { on_written(ec, n); });
        writing_ = true;
    }

    // Writes without waiting for as long as the socket takes everything
    // offered: no operation to start and complete in the common case of a
    // socket with room. True when nothing is left; false when the socket
    // would block, took only part, or failed (failed_ set).
    bool write_now() {
        for (;;) {
            if (writing_pieces_.empty()) writing_pieces_.swap(queued_);
            if (writing_pieces_.empty()) {
                give_room_back();
                return true;
            }
            const std::size_t count = std::min(writing_pieces_.size(), max_pieces_per_write);
            boost::beast::error_code ec;
            const std::size_t n =
                socket_.write_some(pending_buffers(writing_pieces_, count, sent_), ec);
            if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again)
                return false;
            if (ec) {
                fail(ec);
                return false;
            }
            if (consume(n) < count) return false;
        }
    }

    // Drops the pieces `n` more written bytes complete; returns how many.
    std::size_t consume(std::size_t n) {
        sent_ += n;
        std::size_t done = 0;
        while (done < writing_pieces_.size()) {
            const std::size_t size = writing_pieces_[done].size();
            if (sent_ < size) break;
            sent_ -= size;
            ++done;
        }
        writing_pieces_.erase(writing_pieces_.begin(),
                              writing_pieces_.begin() + static_cast<std::ptrdiff_t>(done));
        written_total_ += done;
        release_beast();
        return done;
    }

    void fail(boost::beast::error_code ec) {
        failed_ = ec;
        release_beast();
    }

    // Completes Beast's write once its bytes are written, or a write failed.
    void release_beast() {
        if (beast_waiting_ && (failed_ || written_total_ >= beast_mark_)) {
            beast_waiting_ = false;
            beast_wait_.cancel();
        }
    }

    void give_room_back() {
        for (auto* q : {&writing_pieces_, &queued_}) {
            q->clear();
            if (q->capacity() > kept_pieces) q->shrink_to_fit();
        }
    }

    void on_written(boost::beast::error_code ec, std::size_t n) {
        writing_ = false;
        if (ec)
            fail(ec);
        else
            consume(n);
        pump(true);
    }

    // Tells the flush and the teardown waiting that all is written (or
    // failed); posted when not `completing`, the owner kept alive meanwhile.
    void notify(const std::shared_ptr<void>& owner, bool completing) {
        const bool flushed = std::exchange(flush_waiting_, false);
        std::function<void(boost::beast::error_code)> drained;
        drained.swap(drain_waiter_);
        if (!flushed && !drained) return;
        auto call = [this, flushed, drained = std::move(drained), ec = failed_] {
            if (flushed && on_flushed_) on_flushed_(ec);
            if (drained) drained(ec);
        };
        if (completing)
            call();
        else
            boost::asio::post(socket_.get_executor(), [owner, call = std::move(call)] { call(); });
    }

    Socket socket_;
    std::weak_ptr<void> owner_;
    // The pieces the write under way reads (left untouched until it ends,
    // whichever thread the socket's send runs on), then those queued since.
    std::vector<piece> writing_pieces_;
    std::vector<piece> queued_;
    std::size_t sent_ = 0;  // bytes of writing_pieces_.front() already written
    // Pieces queued and written since the start; Beast's write under way is
    // written once written_total_ reaches beast_mark_.
    std::uint64_t queued_total_ = 0;
    std::uint64_t written_total_ = 0;
    std::uint64_t beast_mark_ = 0;
    bool beast_waiting_ = false;
    boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                      boost::asio::wait_traits<std::chrono::steady_clock>,
                                      executor_type>
        beast_wait_;
    boost::beast::error_code failed_;
    bool writing_ = false;
    bool closed_for_texts_ = false;
    std::function<void(boost::beast::error_code)> on_flushed_;
    bool flush_waiting_ = false;
    std::function<void(boost::beast::error_code)> drain_waiter_;
};

}  // namespace dh_api_server
