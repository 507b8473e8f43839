/*
 * Builds stub components for the node's constructor table and records what happens to them in a
 * shared Stubs object. Each constructor lambda takes the node's channel ends and a short note out
 * of its start record, then passes them to construct. construct looks up the kind's plan, records
 * the construction, and then fails or returns a StubComponent. The stub's run loop polls the
 * node's receiver, records every message, and reacts according to the plan. All records sit behind
 * one mutex, and a condition variable lets tests wait for constructions or messages.
 */
#include "stub_components.hpp"

#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "rift_foundation/runtime/poll.hpp"

namespace rift_node_test {

namespace ipc = rift_foundation::ipc;
namespace runtime = rift_foundation::runtime;
namespace component_error = rift_foundation::component_error;
using rift_node::runhelpers::Constructed;
using rift_node::runhelpers::Ends;
using rift_node::runhelpers::Runnable;

namespace {

// The idle reply in the stub's outgoing message type: LSDB and ZTP wrap Idle2Node in their own
// variant, and every other type sends it bare.
template <class TX>
TX idle_answer() {
  if constexpr (std::is_same_v<TX, ipc::FromLSDBIPCMessage>) {
    return ipc::LSDB2Node{ipc::Idle2Node{}};
  } else if constexpr (std::is_same_v<TX, ipc::FromZTPIPCMessage>) {
    return ipc::ZTP2Node{ipc::Idle2Node{}};
  } else {
    return ipc::Idle2Node{};
  }
}

// The failure a stub reports when the node's sending end of its channel has gone.
Failure recv_failure() {
  rift_foundation::ComponentError<> e = component_error::ChannelRecvError{rift_foundation::RecvFailure::Disconnected};
  return rift_node::runhelpers::failure_of(e);
}

template <class TX>
class StubComponent final : public Runnable {
 public:
  StubComponent(Stubs& stubs, ComponentKind kind, StubPlan plan, Ends<TX, ipc::FromNodeIPCMessage> node)
      : stubs_(stubs), kind_(kind), plan_(std::move(plan)), node_(std::move(node)) {}

  // EndEarly returns the planned failure without polling, so the node sees the component end as
  // soon as it starts.
  std::optional<Failure> run() override {
    if (plan_.behaviour == StubBehaviour::EndEarly) return plan_.failure;
    auto poll = runtime::Poll::create();
    if (!poll.ok()) return Failure{"no poll", "no poll"};
    const runtime::Token token{1};
    if (!poll->register_(node_.rx, token, runtime::Interest::read(), runtime::PollOpt::level_triggered()).ok()) {
      return Failure{"no registration", "no registration"};
    }
    runtime::Events events(4);
    for (;;) {
      if (!poll->poll(events).ok()) return Failure{"poll failed", "poll failed"};
      // Drains every queued message per wakeup: an empty queue goes back to poll, and a
      // disconnected one ends the stub with recv_failure.
      for (;;) {
        auto received = node_.rx.try_recv();
        if (!received.ok()) {
          if (received.error() == rift_foundation::RecvFailure::Disconnected) return recv_failure();
          break;
        }
        // Recorded before the Quit check, so Quit also shows up in received().
        stubs_.note_received(kind_, fmt::format("{}", *received));
        if (received->template is<ipc::Quit>()) return std::nullopt;
        // NeverAnswer still records MoveToIdle but sends nothing back; a failed send is ignored.
        if (received->template is<ipc::MoveToIdle>() && plan_.behaviour == StubBehaviour::AnswerIdle) {
          (void)node_.tx.send(idle_answer<TX>());
        }
      }
    }
  }

 private:
  Stubs& stubs_;
  ComponentKind kind_;
  StubPlan plan_;
  Ends<TX, ipc::FromNodeIPCMessage> node_;
};

// Builds the stub of one kind from the node ends of its start record.
template <class TX, class Start>
Constructed construct(Stubs& stubs, ComponentKind kind, Start start, Ends<TX, ipc::FromNodeIPCMessage> node,
                      std::string note) {
  // A kind without a plan gets the default plan, AnswerIdle.
  StubPlan plan = stubs.plan_of(kind);
  // Recorded before any failure, so constructed() also lists stubs that fail to construct.
  stubs.note_constructed(kind, std::move(note));
  if (plan.behaviour == StubBehaviour::FailConstruct) {
    // The moved-to locals are destroyed at the end of this block, so the channel ends close before
    // before_construct runs.
    if (plan.drop_ends_first) {
      [[maybe_unused]] auto gone_start = std::move(start);
      [[maybe_unused]] auto gone_node = std::move(node);
    }
    // before_construct runs on both paths; here it runs after the optional drop.
    if (plan.before_construct) plan.before_construct();
    return rift_foundation::err(plan.failure);
  }
  if (plan.before_construct) plan.before_construct();
  return std::unique_ptr<Runnable>(std::make_unique<StubComponent<TX>>(stubs, kind, std::move(plan), std::move(node)));
}

// For ZTP, whose node ends come as a ChannelPair: takes the pair's sender and moves its receiver
// out.
template <class TX>
Ends<TX, ipc::FromNodeIPCMessage> take_pair(ipc::ChannelPair<TX, ipc::FromNodeIPCMessage>& pair) {
  return {pair.tx(), std::move(pair.rx())};
}

}  // namespace

// A later plan for the same kind replaces the earlier one.
void Stubs::plan(ComponentKind kind, StubPlan plan) {
  std::lock_guard lock(mutex_);
  plans_[kind] = std::move(plan);
}

StubPlan Stubs::plan_of(ComponentKind kind) const {
  std::lock_guard lock(mutex_);
  auto it = plans_.find(kind);
  return it == plans_.end() ? StubPlan{} : it->second;
}

void Stubs::note_constructed(ComponentKind kind, std::string note) {
  std::lock_guard lock(mutex_);
  constructed_.push_back(kind);
  // constructed_ keeps every construction, but notes_ keeps only the latest per kind, so with
  // several peers only the last peer's note remains.
  notes_[kind] = std::move(note);
  changed_.notify_all();
}

void Stubs::note_received(ComponentKind kind, std::string message) {
  std::lock_guard lock(mutex_);
  received_[kind].push_back(std::move(message));
  changed_.notify_all();
}

void Stubs::note_ztp_labels(std::vector<std::string> labels) {
  std::lock_guard lock(mutex_);
  ztp_labels_ = std::move(labels);
}

std::vector<ComponentKind> Stubs::constructed() const {
  std::lock_guard lock(mutex_);
  return constructed_;
}

std::vector<std::string> Stubs::received(ComponentKind kind) const {
  std::lock_guard lock(mutex_);
  auto it = received_.find(kind);
  // A kind that never received anything yields an empty list.
  return it == received_.end() ? std::vector<std::string>{} : it->second;
}

bool Stubs::wait_constructed(std::size_t count) const {
  std::unique_lock lock(mutex_);
  // Returns false if the count is not reached within 10 s.
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return constructed_.size() >= count; });
}

bool Stubs::wait_received(ComponentKind kind, std::size_t count) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] {
    auto it = received_.find(kind);
    return it != received_.end() && it->second.size() >= count;
  });
}

std::vector<std::string> Stubs::ztp_labels() const {
  std::lock_guard lock(mutex_);
  return ztp_labels_;
}

std::map<ComponentKind, std::string> Stubs::start_notes() const {
  std::lock_guard lock(mutex_);
  return notes_;
}

// Every lambda captures this, and each builds its note from the record before the record is moved
// into construct.
Constructors Stubs::constructors() {
  using namespace rift_node::runhelpers;
  Constructors c;
  c.lsdb = [this](LSDBStart s) {
    auto node = std::move(s.node);
    std::string note = fmt::format("{} {} dump={}", s.name, s.systemid, s.dump_statistics);
    return construct(*this, ComponentKind::LSDB, std::move(s), std::move(node), std::move(note));
  };
  c.ztp = [this](ZTPStart s) {
    // Labels are read while the pairs are still intact, before take_pair moves the node receiver
    // out.
    note_ztp_labels({s.node.to_string(), s.lsdb.to_string(), s.spo.to_string()});
    std::string note = fmt::format("{} prefix={} redis={}", s.name, s.statistics_prefix, s.redis != nullptr);
    auto node = take_pair(s.node);
    return construct(*this, ComponentKind::ZTP, std::move(s), std::move(node), std::move(note));
  };
  c.spf = [this](SPFStart s) {
    auto node = std::move(s.node);
    std::string note = fmt::format("{} suppress={}", s.name, s.suppress_interface_routes);
    return construct(*this, ComponentKind::SPF, std::move(s), std::move(node), std::move(note));
  };
  c.spo = [this](SPOStart s) {
    auto node = std::move(s.node);
    // -1 stands for a start record with no level.
    std::string note = fmt::format("{} level={}", s.name, s.level ? int(*s.level) : -1);
    return construct(*this, ComponentKind::SPO, std::move(s), std::move(node), std::move(note));
  };
  c.fre = [this](FREStart s) {
    auto node = std::move(s.node);
    std::string note = fmt::format("{} shared={}", s.name, s.flood_reduction != nullptr);
    return construct(*this, ComponentKind::FRE, std::move(s), std::move(node), std::move(note));
  };
  c.ribp = [this](RIBOnRedisStart s) {
    auto node = std::move(s.node);
    std::string note = fmt::format("{} {} {} {}", s.name, s.route_channel, s.nexthop_channel, s.statistics_channel);
    return construct(*this, ComponentKind::RIBOnRedis, std::move(s), std::move(node), std::move(note));
  };
  c.rib = [this](RIBStart s) {
    auto node = std::move(s.node);
    std::string note = fmt::format("{} {} {}", s.name, s.statistics_prefix, s.encoding_prefix);
    return construct(*this, ComponentKind::RIB, std::move(s), std::move(node), std::move(note));
  };
  c.lsdbp = [this](LSDBOnRedisStart s) {
    auto node = std::move(s.node);
    std::string note = fmt::format("{} {} {}", s.name, s.tie_channel, s.statistics_channel);
    return construct(*this, ComponentKind::LSDBOnRedis, std::move(s), std::move(node), std::move(note));
  };
  c.peer = [this](PeerStart s) {
    auto node = std::move(s.node);
    std::string note = fmt::format("{}", s.id.debug());
    return construct(*this, ComponentKind::Peer, std::move(s), std::move(node), std::move(note));
  };
  return c;
}

}  // namespace rift_node_test
