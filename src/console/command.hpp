// The console's parsed command, sent from the console thread to the topology
// thread over the console channel ("CLI"). Entities name what a command
// applies to, in the order the line names them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "rift_foundation/ipc/debug.hpp"

namespace rift::console {

// The subsystems whose statistics a Stats command asks for; All is "*".
enum class StatsSubsystem : uint8_t { Lie, Flood, FloodReduction, RIB, SPF, LSDB, ZTP, All };

// Spells the subsystem as its enumerator name; the fmt formatter below prints through it.
std::string_view to_string(StatsSubsystem s);

// What a command does. Each alternative has a debug_name, and only Stats carries data.
struct CommandType {
  static constexpr std::string_view debug_name = "CommandType";
  struct Stop {
    static constexpr std::string_view debug_name = "Stop";
    bool operator==(const Stop&) const = default;
  };
  struct Start {
    static constexpr std::string_view debug_name = "Start";
    bool operator==(const Start&) const = default;
  };
  struct Show {
    static constexpr std::string_view debug_name = "Show";
    bool operator==(const Show&) const = default;
  };
  // Repeats stay in the list, in the order typed.
  struct Stats {
    static constexpr std::string_view debug_name = "Stats";
    std::vector<StatsSubsystem> subsystems;
    // std::tie returns references to the member for debug output, so no copy is made.
    auto debug_payload() const { return std::tie(subsystems); }
    bool operator==(const Stats&) const = default;
  };
  struct BfdDown {
    static constexpr std::string_view debug_name = "BfdDown";
    bool operator==(const BfdDown&) const = default;
  };
  struct BfdUp {
    static constexpr std::string_view debug_name = "BfdUp";
    bool operator==(const BfdUp&) const = default;
  };
  struct Sleep {
    static constexpr std::string_view debug_name = "Sleep";
    bool operator==(const Sleep&) const = default;
  };
  struct Quit {
    static constexpr std::string_view debug_name = "Quit";
    bool operator==(const Quit&) const = default;
  };
  // Answered by the console itself, never sent.
  struct Help {
    static constexpr std::string_view debug_name = "Help";
    bool operator==(const Help&) const = default;
  };
  using Value = std::variant<Stop, Start, Show, Stats, BfdDown, BfdUp, Sleep, Quit, Help>;

  Value value;

  // Excluding CommandType itself keeps copies and moves on the defaulted constructors; otherwise
  // this forwarding template would win for a non-const lvalue.
  template <class X>
    requires std::is_constructible_v<Value, X&&> && (!std::is_same_v<std::remove_cvref_t<X>, CommandType>)
  CommandType(X&& x) : value(std::forward<X>(x)) {}  // NOLINT: implicit from a variant
  // True when the held alternative is X, e.g. is<CommandType::Quit>() on a Quit command.
  template <class X>
  bool is() const {
    return std::holds_alternative<X>(value);
  }
  // Compares the held alternatives, and for Stats the subsystem lists element by element in order.
  bool operator==(const CommandType&) const = default;
};

// What a command applies to. Node and Interface carry an optional name, Interval a duration, and
// the rest nothing.
struct EntityType {
  static constexpr std::string_view debug_name = "EntityType";
  // Names are kept exactly as typed between the quotes; no name is "*", all.
  struct Node {
    static constexpr std::string_view debug_name = "Node";
    std::optional<std::string> name;
    auto debug_payload() const { return std::tie(name); }
    bool operator==(const Node&) const = default;
  };
  struct Interface {
    static constexpr std::string_view debug_name = "Interface";
    std::optional<std::string> name;
    auto debug_payload() const { return std::tie(name); }
    bool operator==(const Interface&) const = default;
  };
  struct LSDB {
    static constexpr std::string_view debug_name = "LSDB";
    bool operator==(const LSDB&) const = default;
  };
  struct Routes {
    static constexpr std::string_view debug_name = "Routes";
    bool operator==(const Routes&) const = default;
  };
  struct NextHops {
    static constexpr std::string_view debug_name = "NextHops";
    bool operator==(const NextHops&) const = default;
  };
  // The time to sleep.
  struct Interval {
    static constexpr std::string_view debug_name = "Interval";
    // Converted from the whole milliseconds typed after sleep.
    std::chrono::nanoseconds duration;
    auto debug_payload() const { return std::tie(duration); }
    bool operator==(const Interval&) const = default;
  };
  using Value = std::variant<Node, Interface, LSDB, Routes, NextHops, Interval>;

  Value value;

  template <class X>
    requires std::is_constructible_v<Value, X&&> && (!std::is_same_v<std::remove_cvref_t<X>, EntityType>)
  EntityType(X&& x) : value(std::forward<X>(x)) {}  // NOLINT: implicit from a variant
  // Returns null when another alternative is held, so callers must test the pointer before use.
  template <class X>
  const X* get() const {
    return std::get_if<X>(&value);
  }
  bool operator==(const EntityType&) const = default;
};

// Wraps EntityType so that each list element has its own named debug field.
struct Entity {
  EntityType entitytype;

  static constexpr std::string_view debug_name = "Entity";
  // One field, paired with its label so the debug printer can name it.
  static constexpr auto debug_fields() { return std::tuple{rift_foundation::ipc::dfield("entitytype", &Entity::entitytype)}; }
  bool operator==(const Entity&) const = default;
};

// The message itself: a command plus the entities it applies to.
struct CLICommand {
  CommandType command;
  // Empty for Quit and Help. For Sleep it holds one Interval; for BfdUp and BfdDown, a Node then
  // an Interface.
  std::vector<Entity> entities;

  // The label of the console channel.
  static constexpr std::string_view name() { return "CLI"; }
  static constexpr std::string_view debug_name = "CLICommand";
  // Both fields, in declaration order, each paired with its label for debug output.
  static constexpr auto debug_fields() {
    using rift_foundation::ipc::dfield;
    return std::tuple{dfield("command", &CLICommand::command), dfield("entities", &CLICommand::entities)};
  }
  bool operator==(const CLICommand&) const = default;
};

}  // namespace rift::console

// Lets fmt print a StatsSubsystem by name; because parsing is inherited, width and alignment specs
// work as they do for strings.
template <>
struct fmt::formatter<rift::console::StatsSubsystem> : fmt::formatter<std::string_view> {
  // Hands to_string's name to the string_view formatter.
  auto format(rift::console::StatsSubsystem s, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(rift::console::to_string(s), ctx);
  }
};
