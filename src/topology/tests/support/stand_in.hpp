// Test fixtures for the topology: topology files on disk, a captured log,
// and stand-in nodes that take the place of node threads at the seam and
// record what the topology sends them.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rift_foundation/net.hpp"
#include "rift_foundation/runtime/log.hpp"
#include "rift_foundation/runtime/poll.hpp"
#include "topology/topology.hpp"

namespace rift::topology::testing {

namespace rt = rift_foundation::runtime;
using rift_foundation::ipc::Configure;

// A file under /tmp holding `text`, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    char pattern[] = "/tmp/rift_topology_XXXXXX";
    const int fd = ::mkstemp(pattern);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = pattern;
    std::ofstream(path_) << text;
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Every log line, debug included.
class LogCapture {
 public:
  // `clock` runs on the logging thread at every record written; records
  // below `level` are dropped.
  explicit LogCapture(rt::Drain::Clock clock = {}, rt::Level level = rt::Level::Debug)
      : lines_(std::make_shared<Lines>()),
        drain_(std::make_shared<rt::Drain>(rt::Drain::Options{
            .level = level,
            .layout = rt::Layout::Full,
            .sink = [lines = lines_](std::string_view text) {
              std::lock_guard lock(lines->mutex);
              lines->text.emplace_back(text);
            },
            .clock = std::move(clock)})) {}

  rt::Logger logger() const { return rt::Logger(drain_); }
  std::vector<std::string> lines() const {
    drain_->flush();
    std::lock_guard lock(lines_->mutex);
    return lines_->text;
  }
  bool contains(std::string_view part) const {
    for (const auto& line : lines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> text;
  };
  std::shared_ptr<Lines> lines_;
  std::shared_ptr<rt::Drain> drain_;
};

// A message as the tables write it; link IDs are named L1, L2, ... in the
// order `links` first sees them.
inline std::string describe(const FromTopologyIPCMessage& message, std::map<int32_t, std::string>& links) {
  auto link = [&](int32_t id) {
    auto [it, added] = links.try_emplace(id, fmt::format("L{}", links.size() + 1));
    return it->second;
  };
  if (const auto* c = message.get<Configure>()) {
    if (const auto* s = c->get<Configure::StartNode>()) {
      std::string leaf = "None";
      if (s->capabilities && s->capabilities->leaf_indications) {
        leaf = *s->capabilities->leaf_indications == LeafIndications::LEAF_ONLY ? "LEAF_ONLY" : "LEAF_2_LEAF";
      }
      return fmt::format("StartNode {} level {} systemid {} flood_reduction {} leaf {}", s->name,
                         s->level ? std::to_string(*s->level) : "None", s->systemid,
                         s->capabilities && s->capabilities->flood_reduction.value_or(false), leaf);
    }
    if (c->is<Configure::StopNode>()) return "StopNode";
    if (const auto* p = c->get<Configure::CreatePeeringFromInterface>()) {
      return p->intf.with([&](const Interface& i) {
        return fmt::format("CreatePeering {} link {}", i.parameters().interface_name, link(i.local_link_id()));
      });
    }
    if (const auto* p = c->get<Configure::StartPeering>()) return "StartPeering " + link(p->linkid);
    if (const auto* p = c->get<Configure::DestroyPeering>()) return "DestroyPeering " + link(p->linkid);
    if (const auto* p = c->get<Configure::StopPeering>()) return "StopPeering " + link(p->linkid);
  }
  if (const auto* p = message.get<FromTopologyIPCMessage::SnapLSDB>()) {
    return fmt::format("SnapLSDB {}", rift_foundation::ties::to_string(p->direction));
  }
  if (const auto* p = message.get<FromTopologyIPCMessage::LSDBAddLocalNorthBoundPrefixes>()) {
    std::string text = "Prefixes [";
    for (std::size_t i = 0; i < p->prefixes.size(); ++i) {
      const auto* v4 = p->prefixes[i].first.ipv4prefix();
      text += fmt::format("{}{}/{} metric {}", i ? ", " : "",
                          rift_foundation::net::ipv4_to_string(static_cast<uint32_t>(v4->address)), v4->prefixlen,
                          p->prefixes[i].second);
    }
    return text + fmt::format("] install {}", p->install_interface_routes);
  }
  return fmt::format("{}", message);
}

// Stand-ins whose threads end at once; they keep the node's inbox, so what
// the topology sends stays queued for the test to read.
class RecordingNodes {
 public:
  struct Node {
    NodeThreadParams params;  // without the inbox
    rt::Receiver<FromTopologyIPCMessage> inbox;
  };

  // `result` is what every stand-in thread ends with; `keep_inbox` false
  // drops each inbox at once, as a node whose construction failed does.
  SpawnNode spawner(NodeThreadResult result = std::nullopt, bool keep_inbox = true) {
    return [this, result, keep_inbox](NodeThreadParams params) {
      auto inbox = std::move(params.from_topology);
      if (keep_inbox) nodes.push_back(Node{std::move(params), std::move(inbox)});
      else names_dropped.push_back(params.name);
      return NodeThread::start([result] { return result; });
    };
  }

  // The messages node `i` was sent, in order.
  std::vector<std::string> sent(std::size_t i) {
    std::vector<std::string> out;
    std::map<int32_t, std::string> links;
    for (;;) {
      auto m = nodes.at(i).inbox.try_recv();
      if (!m.ok()) break;
      out.push_back(describe(*m, links));
    }
    return out;
  }

  std::vector<Node> nodes;
  std::vector<std::string> names_dropped;
};

}  // namespace rift::topology::testing
