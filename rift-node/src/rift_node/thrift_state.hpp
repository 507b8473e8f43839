// The operational-state service of a node. A connection's handler is a copy
// of the node's Thrift context: it only reads, copying each record out under
// its lock. Records the node's threads write often are read with a try-lock,
// so a request never waits behind a writer: a busy record is answered with
// the application error "WouldBlock" and the client asks again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rift_foundation/models/state_service.hpp"
#include "rift_foundation/result.hpp"
#include "rift_foundation/thrift_server.hpp"
#include "rift_foundation/ties.hpp"
#include "rift_node/service_calls.hpp"
#include "rift_node/thrift_context.hpp"

namespace rift_node::thrift_state {

namespace services = rift_foundation::models::services;
using rift_node::service_calls::HandlerResult;
using rift_node::thrift_context::NodeThriftContext;

// get_tie_headers returns at most this many headers unless asked otherwise.
inline constexpr int64_t DEFAULT_MAX_TIE_HEADERS = 1024;

// The handler of one state connection.
class ThriftStateHandler {
 public:
  // The instant the remaining TIE lifetimes are computed at; tests inject it.
  using Clock = std::function<rift_foundation::ties::Instant()>;

  explicit ThriftStateHandler(NodeThriftContext context, Clock clock = rift_foundation::ties::MonotonicClock::now)
      : context_(std::move(context)), clock_(std::move(clock)) {}

  HandlerResult<int64_t> get_server_instance() const;
  HandlerResult<int64_t> get_schema_version() const;
  HandlerResult<services::NodeStatusResult> get_node_status(int64_t serverid) const;
  HandlerResult<services::NodeStatisticsResult> get_node_statistics(int64_t serverid) const;
  HandlerResult<services::SPFStatisticsResult> get_spf_statistics(int64_t serverid) const;
  HandlerResult<services::SPOStatisticsResult> get_spo_statistics(int64_t serverid) const;
  HandlerResult<services::ZTPStatisticsResult> get_ztp_statistics(int64_t serverid) const;
  HandlerResult<services::LinkIDsResult> get_link_ids(int64_t serverid, const std::string& name_prefix) const;
  HandlerResult<services::LinksStatisticsResult> get_link_statistics(int64_t serverid,
                                                                     const services::LinkIDSelection& linkids) const;
  HandlerResult<services::LinksStatusResult> get_links_status(int64_t serverid,
                                                              const services::LinkIDSelection& linkids) const;
  HandlerResult<services::DatabaseStatisticsResult> get_lsdb_statistics(int64_t serverid) const;
  HandlerResult<services::RoutingTableStatisticsResult> get_routing_table_statistics(int64_t serverid) const;
  HandlerResult<services::TIEHeadersResult> get_tie_headers(int64_t serverid,
                                                            const services::TIEHeadersParameters& parameters) const;

 private:
  bool wrong_server(int64_t serverid) const { return static_cast<uint64_t>(serverid) != context_.server_instance(); }

  NodeThriftContext context_;
  Clock clock_;
};

// Reads each call of a state connection and writes its reply.
class StateServiceProcessor final : public rift_foundation::thrift_server::Processor {
 public:
  explicit StateServiceProcessor(ThriftStateHandler handler) : handler_(std::move(handler)) {}
  rift_foundation::Result<void, rift_foundation::thrift::CodecError> process(
      rift_foundation::thrift_server::StreamInputProtocol& in,
      rift_foundation::thrift_server::StreamOutputProtocol& out) override;

 private:
  ThriftStateHandler handler_;
};

}  // namespace rift_node::thrift_state
