// Entry points of the three session kinds, for TCP and Unix-domain sockets.
//
// An HTTP session reads requests on an accepted socket; a request for
// /v1/ws or /v1/events hands the stream (and the connection slot) over to a
// WebSocket or SSE session. Each session runs on its own strand.
#pragma once

#include "api-server/router.hh"
#include "api-server/server_context.hh"
#include "platform/dh_api/dh_db.hh"

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dh_api_server {

template <class Protocol>
using stream_type = boost::beast::basic_stream<Protocol, boost::asio::any_io_executor,
                                               boost::beast::unlimited_rate_policy>;

using subscription_list = std::vector<std::pair<std::string, std::shared_ptr<dh_db_leaf_node>>>;

// `metrics_only`: a connection to the metrics listener.
template <class Protocol>
void run_http_session(typename Protocol::socket socket, server_context& ctx, connection_slot slot,
                      bool metrics_only = false);

template <class Protocol>
void run_ws_session(stream_type<Protocol> stream, server_context& ctx, connection_slot slot,
                    http_request request);

// `resume_after`: the client's Last-Event-ID; kept history after it is sent
// first, then live events (no snapshots).
template <class Protocol>
void run_sse_session(stream_type<Protocol> stream, server_context& ctx, connection_slot slot,
                     subscription_list nodes, std::optional<std::uint64_t> resume_after);

}  // namespace dh_api_server
