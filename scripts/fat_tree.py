#!/usr/bin/env python3
"""Writes the topology file of a 3-level fat tree for an even k.

k pods of k/2 leaves and k/2 spines, and (k/2)^2 top-of-fabric nodes; every
leaf is linked to every spine of its pod, spine i of every pod to the top
nodes i*k/2 .. i*k/2 + k/2 - 1. Every leaf advertises one IPv4 prefix.
Levels are ZTP words (leaf, undefined, superspine) or numbers (0, 1, 2).

Every node gets a state service port (and, with --config-ports, a
configuration service port) and every link four ports of its own (a flooding
port at each end and one LIE port per direction), all consecutive from
--base-port and within 1025..32767, so that runs side by side can take
disjoint ranges.
"""

import argparse
import sys

LOWEST_PORT = 1025
HIGHEST_PORT = 32767
LIE_MCAST_ADDRESS = "224.0.1.150"


def build(k, numeric_levels, base_port, config_ports):
    half = k // 2
    leaves = [[f"leaf_{p}_{i}" for i in range(half)] for p in range(k)]
    spines = [[f"spine_{p}_{i}" for i in range(half)] for p in range(k)]
    tops = [f"top_{t}" for t in range(half * half)]
    links = []
    for p in range(k):
        for leaf in leaves[p]:
            for spine in spines[p]:
                links.append((leaf, spine))
    for p in range(k):
        for i, spine in enumerate(spines[p]):
            for t in range(i * half, i * half + half):
                links.append((spine, tops[t]))

    names = [n for pod in leaves for n in pod] + [n for pod in spines for n in pod] + tops
    ports_per_node = 2 if config_ports else 1
    needed = len(names) * ports_per_node + 4 * len(links)
    if base_port < LOWEST_PORT or base_port + needed - 1 > HIGHEST_PORT:
        raise ValueError(f"k={k} needs {needed} ports from {base_port}, beyond {LOWEST_PORT}..{HIGHEST_PORT}")

    next_port = base_port

    def take():
        nonlocal next_port
        next_port += 1
        return next_port - 1

    nodes = {}
    for systemid, name in enumerate(names, start=1):
        kind = name.split("_")[0]
        level = {"leaf": ("leaf", 0), "spine": ("undefined", 1), "top": ("superspine", 2)}[kind]
        node = {"name": name, "systemid": systemid, "level": level[1] if numeric_levels else level[0],
                "state_port": take(), "config_port": take() if config_ports else None,
                "prefixes": [], "interfaces": []}
        if kind == "leaf":
            _, p, i = name.split("_")
            node["prefixes"].append((f"10.{p}.{i}.0", 24))
        nodes[name] = node
    for a, b in links:
        a_flood, b_flood, a_to_b, b_to_a = take(), take(), take(), take()
        nodes[a]["interfaces"].append((f"if_{b}", a_flood, a_to_b, b_to_a))
        nodes[b]["interfaces"].append((f"if_{a}", b_flood, b_to_a, a_to_b))
    return [nodes[n] for n in names]


def render(nodes):
    out = ["const:", f"  lie_mcast_address: {LIE_MCAST_ADDRESS}", "shards:", "  - id: 0", "    nodes:"]
    for node in nodes:
        out.append(f"      - name: {node['name']}")
        out.append(f"        systemid: {node['systemid']}")
        out.append(f"        level: {node['level']}")
        out.append(f"        state_thrift_services_port: {node['state_port']}")
        if node["config_port"] is not None:
            out.append(f"        config_thrift_services_port: {node['config_port']}")
        if node["prefixes"]:
            out.append("        v4prefixes:")
            for address, mask in node["prefixes"]:
                out.append(f"          - address: {address}")
                out.append(f"            mask: {mask}")
                out.append("            metric: 1")
        out.append("        interfaces:")
        for name, flood, tx, rx in node["interfaces"]:
            out.append(f"          - name: {name}")
            out.append(f"            flood_server_port: {flood}")
            out.append(f"            tx_lie_port: {tx}")
            out.append(f"            rx_lie_port: {rx}")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("k", type=int, help="even number of ports per switch")
    parser.add_argument("--levels", choices=("words", "numbers"), default="words",
                        help="levels as ZTP words or as numbers (default: words)")
    parser.add_argument("--base-port", type=int, default=20000, help="first port to hand out (default: 20000)")
    parser.add_argument("--config-ports", action="store_true", help="give every node a configuration service port")
    parser.add_argument("-o", "--output", help="file to write (default: standard output)")
    args = parser.parse_args()
    if args.k < 2 or args.k % 2 != 0:
        parser.error("k must be an even number of at least 2")
    try:
        text = render(build(args.k, args.levels == "numbers", args.base_port, args.config_ports))
    except ValueError as e:
        parser.error(str(e))
    if args.output:
        with open(args.output, "w", encoding="utf-8") as f:
            f.write(text)
    else:
        sys.stdout.write(text)


if __name__ == "__main__":
    main()
