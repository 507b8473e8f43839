/*
 * Builds a CLI11 parser with two optional subcommands, topology and standalone, and copies what it
 * parsed into a CommandLine record. Help, version and refused command lines become an Exit
 * instead. Short options are registered with their SHORT_OPTIONS description as value name, so a
 * letter missing from that table stops the program. The locals bound to options must live until
 * after app.parse, and their counts are read only once it succeeds.
 */
#include "main/command_line.hpp"

#include <array>
#include <sstream>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "main/build_info.hpp"
#include "rift_foundation/ipc/trace.hpp"
#include "rift_foundation/runtime/fatal.hpp"

namespace rift::main {

namespace {

// More entries than the declared size will not compile, so adding a letter means raising the size
// too.
constexpr std::array<std::pair<char, std::string_view>, 15> SHORT_OPTIONS{{
    {'D', "dump on quit"},
    {'I', "suppress interface routes"},
    {'v', "verbose"},
    {'u', "use cli"},
    {'f', "flat flooding"},
    {'c', "compact trace"},
    {'P', "trace peers"},
    {'N', "trace nodes"},
    {'C', "trace components"},
    {'E', "trace extra components detail"},
    {'R', "runtime duration"},
    {'F', "suppress flood reduction"},
    {'r', "redis url"},
    {'s', "shard number"},
    {'p', "standalone thrift ports"},
}};

// Copies the trace variant names into strings, the form CLI::IsMember is given.
std::vector<std::string> names_of(std::span<const std::string_view> names) {
  return {names.begin(), names.end()};
}

// "-x" or "-x,--long", with the option's description as its value name.
std::string flags(char letter, std::string_view long_form = {}) {
  // flags('I', "suppress-interface-routes") gives "-I,--suppress-interface-routes"; without a long
  // form, just "-I".
  std::string out{'-', letter};
  if (!long_form.empty()) out += fmt::format(",--{}", long_form);
  return out;
}

// 's' gives "<shard number>" in the help.
std::string value_name(char letter) { return fmt::format("<{}>", option_description(letter)); }

CLI::Option* add_flag(CLI::App& app, char letter, std::string_view long_form, std::string help) {
  return app.add_flag(flags(letter, long_form))->description(std::move(help));
}

CLI::Option* add_text(CLI::App& app, char letter, std::string& into, std::string help) {
  return app.add_option(flags(letter), into, std::move(help))->type_name(value_name(letter));
}

// Values are split at commas, and allow_extra_args(false) keeps each occurrence to one argument.
// "-C rib,spf" and "-C rib -C spf" both collect two names, and a following positional is not
// swallowed.
CLI::Option* add_list(CLI::App& app, char letter, std::vector<std::string>& into, std::string help) {
  return app.add_option(flags(letter), into, std::move(help))
      ->type_name(value_name(letter))
      ->delimiter(',')
      ->allow_extra_args(false);
}

// The parser's error and the usage of the command it was reading.
std::string failure_message(const CLI::App* app, const CLI::Error& e) {
  // The usage line is made with the given app's own name, "rift" for the top-level parser.
  return fmt::format("error: {}\n{}\nFor more information try --help\n", e.what(),
                     CLI::Formatter().make_usage(app, app->get_name()));
}

}  // namespace

std::string_view option_description(char letter) {
  // A linear scan over SHORT_OPTIONS. An unknown letter falls through to fatal, with nothing after
  // it.
  for (const auto& [short_option, description] : SHORT_OPTIONS) {
    if (short_option == letter) return description;
  }
  rift_foundation::runtime::fatal(fmt::format("cannot translate short option '{}' to description", letter));
}

std::variant<CommandLine, Exit> parse_command_line(std::span<const std::string> args) {
  using rift_foundation::ipc::TraceComponent;
  using rift_foundation::ipc::TraceDetail;
  using rift_foundation::ipc::variants;

  // The banner and about text head the help; "rift" is the name shown in usage lines.
  CLI::App app(banner() + about_text(), "rift");
  app.footer(examples_text());
  // -V prints the banner followed by version_text and, through app.exit below, returns status 0.
  app.set_version_flag("-V,--version", banner() + " " + version_text());
  // At most one subcommand. With neither given, both topology and standalone stay empty.
  app.require_subcommand(0, 1);
  app.failure_message(failure_message);

  std::string runtime, redis_url;
  std::vector<std::string> components, nodes, peers, details;
  auto* verbose = add_flag(app, 'v', {},
                           "sets the level of verbosity, can be repeated, default is error and above\n\t\t-v   adds "
                           "warnings\n\t\t-vv  adds info\n\t\t-vvv adds debugs");
  auto* no_interface_routes =
      add_flag(app, 'I', "suppress-interface-routes",
               "do NOT install local interface routes in RIB for\nadvertised northbound prefixes");
  auto* compact = add_flag(app, 'c', {}, "sets compact tracing");
  // Only names of TraceComponent variants pass; any other value refuses the command line with
  // status 2.
  add_list(app, 'C', components, "sets trace components for debug output")
      ->check(CLI::IsMember(names_of(variants<TraceComponent>())));
  add_list(app, 'N', nodes, "sets trace nodes as list of name prefixes for debug output");
  add_list(app, 'P', peers, "sets trace peers as list of peer prefixes for debug output");
  auto* runtime_option = add_text(app, 'R', runtime, "runtime in seconds");
  auto* flat = add_flag(app, 'f', "flat-flooding",
                        "use flat flooding (OSPF like) instead of RIFT flooding, implies no flood reduction");
  auto* no_reduction = add_flag(app, 'F', "suppress-flooding-reduction", "suppress flooding reduction");
  // The exclusion is set on both options, so -f with -F is refused in either order.
  flat->excludes(no_reduction);
  no_reduction->excludes(flat);
  auto* redis = add_text(app, 'r', redis_url, "redis://[user[:password]@]host[:port][/db] to publish state into");
  add_list(app, 'E', details, "sets extra trace details for debug output, as list of detail names")
      ->check(CLI::IsMember(names_of(variants<TraceDetail>())));

  auto* topology = app.add_subcommand("topology", "runs topology of RIFT nodes defined in a YAML file");
  TopologyArguments topology_args;
  topology->add_option("yaml-topology-file", topology_args.yaml_file,
                       "sets the yaml configuration file with topology description")
      ->required();
  topology
      ->add_option("-s,--topology-shard-number", topology_args.shard,
                   "shard identifier to use in topology file, if not given 0 is default")
      ->type_name(value_name('s'))
      ->capture_default_str();
  // Counted, not a boolean: dump_count is how many times -D was given.
  auto* dump = add_flag(*topology, 'D', "dump-content-on-quit",
                        "used once generates tie database output of each node on quit, when used more than once "
                        "dumps all statistics");
  auto* use_cli = add_flag(*topology, 'u', "use-cli", "start a small, crude CLI (use help to get CLI syntax)");
  // -R is a top-level option and -u a topology one, but the two are refused together.
  runtime_option->excludes(use_cli);
  use_cli->excludes(runtime_option);

  auto* standalone = app.add_subcommand("standalone", "runs one RIFT node configured through its Thrift services");
  StandaloneArguments standalone_args;
  add_text(*standalone, 'p', standalone_args.ports,
           "operational state and configuration service ports, comma separated, e.g. 5000,5001")
      ->required();
  // Standalone registers its own -R, kept apart from the top-level runtime text.
  std::string standalone_runtime;
  auto* standalone_runtime_option =
      add_text(*standalone, 'R', standalone_runtime, "runtime of the node in seconds, without it the node stops "
                                                     "as soon as it has started");

  // CLI11 wants argv with the program's name first.
  std::vector<const char*> argv{"rift"};
  // The c_str pointers stay valid because the strings in args outlive the parse.
  for (const auto& a : args) argv.push_back(a.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    std::ostringstream out, err;
    // app.exit writes help or version text to out and errors to err. A return code of 0 maps to
    // EXIT_OK, and any other code to EXIT_USAGE.
    const int code = app.exit(e, out, err);
    return Exit{code == 0 ? EXIT_OK : EXIT_USAGE, out.str(), err.str()};
  }

  CommandLine line;
  // -vv counts 2, which verbosity_level turns into Info.
  line.verbosity = static_cast<unsigned>(verbose->count());
  line.suppress_interface_routes = no_interface_routes->count() > 0;
  line.compact = compact->count() > 0;
  // Repeated values collapse into one entry of the set.
  line.trace.components = {components.begin(), components.end()};
  line.trace.nodes = {nodes.begin(), nodes.end()};
  line.trace.peers = {peers.begin(), peers.end()};
  line.trace.details = {details.begin(), details.end()};
  // Set only when -R was given, so even an empty text given with -R counts as present.
  if (runtime_option->count() > 0) line.runtime = runtime;
  line.flat_flooding = flat->count() > 0;
  line.suppress_flood_reduction = no_reduction->count() > 0;
  if (redis->count() > 0) line.redis_url = redis_url;
  // A subcommand's fields are copied only when it was parsed; otherwise that optional stays empty.
  if (topology->parsed()) {
    topology_args.dump_count = static_cast<unsigned>(dump->count());
    topology_args.use_cli = use_cli->count() > 0;
    line.topology = std::move(topology_args);
  }
  if (standalone->parsed()) {
    if (standalone_runtime_option->count() > 0) standalone_args.runtime = standalone_runtime;
    line.standalone = std::move(standalone_args);
  }
  return line;
}

}  // namespace rift::main
