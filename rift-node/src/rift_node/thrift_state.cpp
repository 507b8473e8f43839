/*
 * Answers the operational-state service from a NodeThriftContext. Each query except the instance
 * and schema queries first checks the server instance, then copies what it needs. Whole records
 * are taken with a try-read and fail with a WouldBlock application exception when their lock is
 * not free. Link queries try-lock the link map and use the context's static helpers, while TIE
 * headers are walked in key order under a blocking read lock. StateServiceProcessor decodes one
 * call, dispatches on its argument type to the handler and flushes the reply.
 */
#include "rift_node/thrift_state.hpp"

#include <array>
#include <iterator>
#include <string_view>
#include <variant>

#include "rift_node/thrift_config.hpp"

namespace rift_node::thrift_state {

namespace encoding = rift_foundation::models::encoding;
namespace statistics = rift_foundation::models::statistics;
namespace ties = rift_foundation::ties;
using rift_foundation::thrift_server::ApplicationException;
using services::ServiceErrorCode;

namespace {

template <class R>
R wrong_server_answer() {
  return R{services::ServiceError{ServiceErrorCode::WRONGSERVERINSTANCEID}};
}

ApplicationException would_block() {
  // Lets a query return at once instead of waiting for a lock that a writer holds.
  return ApplicationException{"WouldBlock", ApplicationException::Kind::InternalError};
}

// A whole record copied under a try-read of its lock.
template <class T>
HandlerResult<services::StateResult<T>> try_copy(const rift_foundation::RwLocked<T>& record) {
  // try_read gives no value when the lock cannot be taken at once.
  auto copy = record.try_read();
  if (!copy) return rift_foundation::err(would_block());
  return services::StateResult<T>{std::move(*copy)};
}

// The start key when the client gives none: the walk begins after it.
ties::TIEID first_key() {
  // The walk uses upper_bound on this key, so it starts at the first TIE after South, originator
  // 0, the lowest TIE type and number 0, and this exact key is never returned.
  return ties::TIEID(ties::CompassDirection::South, 0, encoding::TIETypeType::TIETYPEMINVALUE, 0);
}

}  // namespace

// Takes no serverid, so it answers whatever instance the caller believes in.
HandlerResult<int64_t> ThriftStateHandler::get_server_instance() const {
  return static_cast<int64_t>(context_.server_instance());
}

// The same schema version the configuration service reports.
HandlerResult<int64_t> ThriftStateHandler::get_schema_version() const { return thrift_config::SCHEMA_VERSION; }

HandlerResult<services::NodeStatusResult> ThriftStateHandler::get_node_status(int64_t serverid) const {
  if (wrong_server(serverid)) return wrong_server_answer<services::NodeStatusResult>();
  return try_copy(*context_.nodestatus());
}

HandlerResult<services::NodeStatisticsResult> ThriftStateHandler::get_node_statistics(int64_t serverid) const {
  if (wrong_server(serverid)) return wrong_server_answer<services::NodeStatisticsResult>();
  return try_copy(*context_.nodestatistics());
}

HandlerResult<services::SPFStatisticsResult> ThriftStateHandler::get_spf_statistics(int64_t serverid) const {
  if (wrong_server(serverid)) return wrong_server_answer<services::SPFStatisticsResult>();
  return try_copy(*context_.spfstatistics());
}

HandlerResult<services::SPOStatisticsResult> ThriftStateHandler::get_spo_statistics(int64_t serverid) const {
  if (wrong_server(serverid)) return wrong_server_answer<services::SPOStatisticsResult>();
  return try_copy(*context_.spostatistics());
}

HandlerResult<services::ZTPStatisticsResult> ThriftStateHandler::get_ztp_statistics(int64_t serverid) const {
  if (wrong_server(serverid)) return wrong_server_answer<services::ZTPStatisticsResult>();
  return try_copy(*context_.ztpstatistics());
}

HandlerResult<services::DatabaseStatisticsResult> ThriftStateHandler::get_lsdb_statistics(int64_t serverid) const {
  if (wrong_server(serverid)) return wrong_server_answer<services::DatabaseStatisticsResult>();
  return try_copy(*context_.lsdbstatistics());
}

HandlerResult<services::RoutingTableStatisticsResult> ThriftStateHandler::get_routing_table_statistics(
    int64_t serverid) const {
  if (wrong_server(serverid)) return wrong_server_answer<services::RoutingTableStatisticsResult>();
  return try_copy(*context_.routingtablestatistics());
}

HandlerResult<services::LinkIDsResult> ThriftStateHandler::get_link_ids(int64_t serverid,
                                                                        const std::string& name_prefix) const {
  if (wrong_server(serverid)) return wrong_server_answer<services::LinkIDsResult>();
  // Fails with WouldBlock rather than wait while the link map is write-locked.
  auto links = context_.peersbylinkid()->try_lock_read();
  if (!links) return rift_foundation::err(would_block());
  return services::LinkIDsResult{NodeThriftContext::link_ids_with_prefix(**links, name_prefix)};
}

HandlerResult<services::LinksStatisticsResult> ThriftStateHandler::get_link_statistics(
    int64_t serverid, const services::LinkIDSelection& linkids) const {
  if (wrong_server(serverid)) return wrong_server_answer<services::LinksStatisticsResult>();
  // The ids are taken under a separate lock before the try-lock, so a link added in between is
  // left out and one removed in between is skipped.
  const auto ids = context_.requested_link_ids(linkids.links);
  auto links = context_.peersbylinkid()->try_lock_read();
  if (!links) return rift_foundation::err(would_block());
  return services::LinksStatisticsResult{NodeThriftContext::links_statistics(ids, **links)};
}

HandlerResult<services::LinksStatusResult> ThriftStateHandler::get_links_status(
    int64_t serverid, const services::LinkIDSelection& linkids) const {
  if (wrong_server(serverid)) return wrong_server_answer<services::LinksStatusResult>();
  const auto ids = context_.requested_link_ids(linkids.links);
  auto links = context_.peersbylinkid()->try_lock_read();
  if (!links) return rift_foundation::err(would_block());
  return services::LinksStatusResult{NodeThriftContext::links_status(ids, **links)};
}

HandlerResult<services::TIEHeadersResult> ThriftStateHandler::get_tie_headers(
    int64_t serverid, const services::TIEHeadersParameters& parameters) const {
  if (wrong_server(serverid)) return wrong_server_answer<services::TIEHeadersResult>();
  // Without max_headers the limit is DEFAULT_MAX_TIE_HEADERS. A limit of 0 returns an empty list
  // at once without locking, and a negative limit means no limit, since the loop breaks only when
  // limit > 0.
  const int64_t limit = parameters.max_headers ? int64_t{*parameters.max_headers} : DEFAULT_MAX_TIE_HEADERS;
  std::vector<encoding::TIEHeader> out;
  if (limit == 0) return services::TIEHeadersResult{std::move(out)};

  // Unlike the other queries, this read lock waits until it is free.
  const auto headers = context_.tieheaders()->lock_read();
  auto it = headers->upper_bound(first_key());
  if (const auto& start = parameters.start_after) {
    // The node holds TIEs of the directions South and North only: a start
    // key of a direction below them sorts before every TIE, one above them
    // after every TIE.
    switch (start->direction) {
      case encoding::TieDirectionType::ILLEGAL: it = headers->begin(); break;
      case encoding::TieDirectionType::DIRECTIONMAXVALUE: it = headers->end(); break;
      case encoding::TieDirectionType::SOUTH:
      case encoding::TieDirectionType::NORTH:
        // upper_bound excludes the start key itself. Starting after South, originator 5, number 3
        // begins at the next key in map order, which may belong to a later originator.
        it = headers->upper_bound(ties::TIEID(start->direction == encoding::TieDirectionType::SOUTH
                                                  ? ties::CompassDirection::South
                                                  : ties::CompassDirection::North,
                                              static_cast<uint64_t>(start->originator), start->tietype,
                                              static_cast<uint32_t>(start->tie_nr)));
        break;
    }
  }
  // One clock reading for all headers, so every header is converted against the same instant.
  const auto now = clock_();
  for (; it != headers->end(); ++it) {
    const ties::TIEID& id = it->first;
    // Filtered-out TIEs do not count toward the limit, so a narrow filter may walk the whole map.
    if (parameters.originators && !parameters.originators->contains(static_cast<int64_t>(id.originator()))) continue;
    if (parameters.tietypes && !parameters.tietypes->contains(id.tietype().value)) continue;
    out.push_back(it->second.key().to_thrift(now));
    // With limit 2 the walk stops right after the second header that passed the filters.
    if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
  }
  return services::TIEHeadersResult{std::move(out)};
}

// ---- processor ---------------------------------------------------------

namespace {

using Args = std::variant<std::monostate, services::GetServerInstanceArgs, services::GetSchemaVersionArgs,
                          services::GetNodeStatusArgs, services::GetNodeStatisticsArgs,
                          services::GetSpfStatisticsArgs, services::GetSpoStatisticsArgs,
                          services::GetZtpStatisticsArgs, services::GetLinkIdsArgs, services::GetLinkStatisticsArgs,
                          services::GetLinksStatusArgs, services::GetLsdbStatisticsArgs,
                          services::GetRoutingTableStatisticsArgs, services::GetTieHeadersArgs>;

// Method names in the order of Args' alternatives after monostate.
constexpr std::array<std::string_view, 13> METHODS = {
    "get_server_instance", "get_schema_version", "get_node_status",       "get_node_statistics",
    "get_spf_statistics",  "get_spo_statistics", "get_ztp_statistics",    "get_link_ids",
    "get_link_statistics", "get_links_status",   "get_lsdb_statistics",   "get_routing_table_statistics",
    "get_tie_headers"};

}  // namespace

rift_foundation::Result<void, rift_foundation::thrift::CodecError> StateServiceProcessor::process(
    rift_foundation::thrift_server::StreamInputProtocol& in, rift_foundation::thrift_server::StreamOutputProtocol& out) {
  rift_foundation::thrift_server::MessageHeader call;
  Args args;
  // A call that cannot be decoded returns its error before anything is written.
  if (auto read = service_calls::read_call(in, METHODS, call, args); !read.ok()) return read;

  const auto& h = handler_;
  // Each argument type maps to one handler method. monostate matches no branch, so nothing is
  // written for it, but the output is flushed anyway.
  std::visit(
      [&](const auto& a) {
        using A = std::decay_t<decltype(a)>;
        using service_calls::write_reply;
        if constexpr (std::is_same_v<A, services::GetServerInstanceArgs>) write_reply(out, call, h.get_server_instance());
        else if constexpr (std::is_same_v<A, services::GetSchemaVersionArgs>) write_reply(out, call, h.get_schema_version());
        else if constexpr (std::is_same_v<A, services::GetNodeStatusArgs>) write_reply(out, call, h.get_node_status(a.serverid));
        else if constexpr (std::is_same_v<A, services::GetNodeStatisticsArgs>)
          write_reply(out, call, h.get_node_statistics(a.serverid));
        else if constexpr (std::is_same_v<A, services::GetSpfStatisticsArgs>)
          write_reply(out, call, h.get_spf_statistics(a.serverid));
        else if constexpr (std::is_same_v<A, services::GetSpoStatisticsArgs>)
          write_reply(out, call, h.get_spo_statistics(a.serverid));
        else if constexpr (std::is_same_v<A, services::GetZtpStatisticsArgs>)
          write_reply(out, call, h.get_ztp_statistics(a.serverid));
        else if constexpr (std::is_same_v<A, services::GetLinkIdsArgs>)
          write_reply(out, call, h.get_link_ids(a.serverid, a.name_prefix));
        else if constexpr (std::is_same_v<A, services::GetLinkStatisticsArgs>)
          write_reply(out, call, h.get_link_statistics(a.serverid, a.linkids));
        else if constexpr (std::is_same_v<A, services::GetLinksStatusArgs>)
          write_reply(out, call, h.get_links_status(a.serverid, a.linkids));
        else if constexpr (std::is_same_v<A, services::GetLsdbStatisticsArgs>)
          write_reply(out, call, h.get_lsdb_statistics(a.serverid));
        else if constexpr (std::is_same_v<A, services::GetRoutingTableStatisticsArgs>)
          write_reply(out, call, h.get_routing_table_statistics(a.serverid));
        else if constexpr (std::is_same_v<A, services::GetTieHeadersArgs>)
          write_reply(out, call, h.get_tie_headers(a.serverid, a.parameters));
      },
      args);
  // The flush's outcome is the call's outcome; handler failures travel inside the written reply
  // instead.
  return out.flush();
}

}  // namespace rift_node::thrift_state
