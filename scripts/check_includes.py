#!/usr/bin/env python3
"""Holds the include directions of src/.

Reads the #include "..." lines of every source and header under the source
root and fails (exit 1, one line per finding) when
  - a file under a row's folder includes a file outside what that row allows,
  - or files include each other in a loop (a header and its source count as
    one unit, so "a.cpp -> b.h, b.cpp -> a.h" is a loop).

A lower layer never includes an upper one. A new subsystem adds its row below
(e.g. a folder on the P2P ground: ("p2p/newpart/", FOUNDATION + STATE + P2P_GROUND)).

Usage: check_includes.py [source root]   (src/ beside this script by default)
       check_includes.py --self-test   (the checker on a small planted tree)
"""
import os
import re
import sys
import tempfile

# The foundation: these folders include each other and nothing above them.
FOUNDATION = ("publiclib/", "platform/", "log/", "network/")
# The global state, the counters it carries and the cache paths.
STATE = ("CachePaths.h", "GlobalInfo.h", "PeriodReportData.h")
# The P2P ground: byte order, P2P settings and figures, the UDP adapter,
# Base64, the ciphers and the common helpers.
P2P_GROUND = ("p2p/p2pservice/base/",)
# The reports: the report queue, the two report helpers and the prepush
# report record.
REPORTS = ("HttpReport.", "KivaReportHelper.", "ORBReportHelper.", "PrepushReport.")
# The prepush records that every road reads: the server's resources and the
# server-tunable settings.
PREPUSH_SHARED = ("app/prepush/PrepushProtocol.h", "app/prepush/PrepushSettings.h")

# (files whose path under the source root starts with (one prefix or a tuple),
#  may include only paths starting with)
ROWS = [
    ("publiclib/", ("publiclib/", "log/LogService.h")),
    ("platform/", ("platform/", "publiclib/")),
    ("log/", ("log/", "publiclib/", "platform/", "CachePaths.h")),
    ("network/", ("network/", "publiclib/", "log/LogService.h")),
    ("CachePaths.", ("CachePaths.",)),
    ("PeriodReportData.", ()),
    # The global state itself: fields, counters, saved ids and the cache-limit
    # rule. Its life cycle, upload-mode rule and status text live apart.
    ("GlobalInfo.", FOUNDATION + ("GlobalInfo.h", "PeriodReportData.h")),
    # Storage sits below P2P: data files, scans and the resource VFS.
    ("storage/", FOUNDATION + ("storage/", "CachePaths.h")),
    ("media_cache_system/", FOUNDATION + ("media_cache_system/", "CachePaths.h")),
    # P2P from the ground up: the ground, the virtual files and disk cache,
    # the upload manager, then the service top (UDP dispatch, peer server,
    # TPT client) over the NAT layer and the old peer-server protocol.
    ("p2p/p2pservice/base/", FOUNDATION + STATE),
    # The reports read the global state and the P2P figures; the upload
    # manager and the TPT client send through them.
    (REPORTS, FOUNDATION + STATE + P2P_GROUND),
    ("p2p/p2pvfs/", FOUNDATION + STATE + ("storage/",) + P2P_GROUND),
    ("p2p/p2pupload/", FOUNDATION + STATE + ("storage/",) + P2P_GROUND + REPORTS +
     ("p2p/p2pvfs/",)),
    ("p2p/p2pservice/punchservice/", FOUNDATION),
    ("p2p/p2pservice/psservice/", FOUNDATION + STATE + P2P_GROUND +
     ("p2p/p2pservice/punchservice/",)),
    ("p2p/p2pservice/", FOUNDATION + STATE + ("storage/",) + REPORTS + ("p2p/",)),
    # The local HTTP server: on the HTTP kit, reading the global state, the
    # P2P managers' statistics and the external module bridge (platform/).
    ("proxy/localserver/", FOUNDATION + ("proxy/localserver/", "GlobalInfo.h", "p2p/")),
    # The download tasks: above P2P and the HTTP client, below the entry points.
    ("proxy/task/", FOUNDATION + ("proxy/task/", "GlobalInfo.h", "p2p/")),
    # The application: over P2P, the download engine and the reports, below
    # the entry points, the configuration and the global state's life cycle.
    ("app/", FOUNDATION + STATE + ("storage/", "media_cache_system/") + REPORTS +
     ("p2p/", "proxy/")),
    # Prepush by road: the client key and server time under both roads, the
    # MP4 and HLS roads apart from each other, the manager and the server
    # clients on top.
    ("app/prepush/clientkey/", FOUNDATION + STATE + P2P_GROUND +
     ("app/prepush/PrepushSettings.h",)),
    ("app/prepush/mp4/", FOUNDATION + STATE + REPORTS + PREPUSH_SHARED +
     ("p2p/", "proxy/", "app/prepush/clientkey/")),
    ("app/prepush/hls/", FOUNDATION + STATE + REPORTS + PREPUSH_SHARED +
     ("p2p/", "app/prepush/clientkey/")),
]


def row_name(prefix):
    return prefix if isinstance(prefix, str) else "{%s}" % ", ".join(prefix)


INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE = (".h", ".hpp", ".c", ".cc", ".cpp")


def read_includes(root):
    """Maps each file (path under root) to the files it includes."""
    edges = {}
    for folder, _, names in os.walk(root):
        for name in sorted(names):
            if not name.endswith(SOURCE):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            targets = []
            with open(path, encoding="utf-8", errors="replace") as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    inc = m.group(1)
                    beside = os.path.normpath(os.path.join(os.path.dirname(rel), inc))
                    if os.path.isfile(os.path.join(root, inc)):
                        targets.append(inc)
                    elif os.path.isfile(os.path.join(root, beside)):
                        targets.append(beside.replace(os.sep, "/"))
            edges[rel] = targets
    return edges


def direction_faults(edges):
    faults = []
    for src in sorted(edges):
        for prefix, allowed in ROWS:
            if not src.startswith(prefix):
                continue
            for inc in edges[src]:
                if not inc.startswith(prefix) and not inc.startswith(allowed):
                    faults.append("%s includes %s (%s may include only %s)" %
                                  (src, inc, row_name(prefix), ", ".join(allowed) or "itself"))
    return faults


def unit(path):
    return os.path.splitext(path)[0]


def loops(edges):
    """Strongly connected groups of more than one unit (Tarjan, iterative)."""
    graph = {}
    for src, incs in edges.items():
        graph.setdefault(unit(src), set())
        for inc in incs:
            if unit(inc) != unit(src):
                graph[unit(src)].add(unit(inc))
                graph.setdefault(unit(inc), set())
    index, low, on_stack, stack, groups = {}, {}, set(), [], []
    counter = 0
    for start in sorted(graph):
        if start in index:
            continue
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = counter
        counter += 1
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter
                    counter += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph[child]))))
                    advanced = True
                    break
                if child in on_stack:
                    low[node] = min(low[node], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                if len(group) > 1:
                    groups.append(sorted(group))
    return sorted(groups)


def findings(root):
    edges = read_includes(root)
    faults = direction_faults(edges)
    faults += ["include loop: " + " <-> ".join(g) for g in loops(edges)]
    return edges, faults


def includes(*paths):
    return "".join('#include "%s"\n' % p for p in paths)


def self_test():
    """Plants an upward include for the foundation and for each row of P2P,
    the reports, the local server and the application, a three-unit loop and
    clean files; the checker must report exactly the planted faults."""
    tree = {
        "publiclib/Low.h": '#include "publiclib/Ok.h"\n#include "Upper.h"\n',
        "publiclib/Ok.h": "",
        "Upper.h": "",
        "a/A.h": "",
        "a/A.cpp": '#include "a/A.h"\n#include "B.h"\n',  # beside the file
        "a/B.h": "",
        "a/B.cpp": '#include "a/B.h"\n#include "a/C.h"\n',
        "a/C.h": '#include <a/A.h>\n',  # system form: not read
        "a/C.cpp": '  #  include "a/A.h"\n',
        # Each file below makes one allowed include (or more) and one planted
        # fault, into files that include nothing, so no loop is added.
        "GlobalInfo.h": "",
        "DownloadManager.h": "",
        "platform/Bridge.h": "",
        "proxy/task/Task.h": "",
        "p2p/p2pservice/TopLeaf.h": "",
        "p2p/p2pupload/UpLeaf.h": "",
        "app/prepush/AppLeaf.h": "",
        "app/prepush/PrepushProtocol.h": "",
        "app/prepush/mp4/Mp4Leaf.h": "",
        "p2p/p2pservice/base/Ground.h": includes("GlobalInfo.h", "p2p/p2pservice/TopLeaf.h"),
        "p2p/p2pvfs/Vfs.h": includes("p2p/p2pservice/base/Ground.h", "p2p/p2pupload/UpLeaf.h"),
        "p2p/p2pupload/Up.cpp": includes("p2p/p2pvfs/Vfs.h", "ORBReportHelper.h",
                                         "app/prepush/AppLeaf.h", "p2p/p2pservice/TopLeaf.h"),
        "ORBReportHelper.h": includes("p2p/p2pservice/base/Ground.h", "app/prepush/AppLeaf.h"),
        "p2p/p2pservice/punchservice/Nat.h": includes("publiclib/Ok.h",
                                                      "p2p/p2pservice/base/Ground.h"),
        "p2p/p2pservice/psservice/Ps.h": includes("p2p/p2pservice/punchservice/Nat.h",
                                                  "p2p/p2pservice/TopLeaf.h"),
        "p2p/p2pservice/Top.cpp": includes("p2p/p2pupload/UpLeaf.h",
                                           "p2p/p2pservice/psservice/Ps.h", "proxy/task/Task.h"),
        "proxy/localserver/Page.cpp": includes("p2p/p2pupload/UpLeaf.h", "platform/Bridge.h",
                                               "app/prepush/AppLeaf.h"),
        "app/prepush/Manager.cpp": includes("app/prepush/mp4/Road.h", "proxy/task/Task.h",
                                            "DownloadManager.h"),
        "app/prepush/mp4/Road.h": includes("app/prepush/clientkey/Key.h",
                                           "app/prepush/PrepushProtocol.h",
                                           "app/prepush/hls/Hls.h"),
        "app/prepush/hls/Hls.h": includes("ORBReportHelper.h", "app/prepush/AppLeaf.h"),
        "app/prepush/clientkey/Key.h": includes("p2p/p2pservice/base/Ground.h",
                                                "app/prepush/mp4/Mp4Leaf.h"),
    }
    expected = sorted([
        "publiclib/Low.h includes Upper.h",
        "include loop: a/A <-> a/B <-> a/C",
        # the P2P ground includes the service top
        "p2p/p2pservice/base/Ground.h includes p2p/p2pservice/TopLeaf.h",
        # the virtual files include the upload manager
        "p2p/p2pvfs/Vfs.h includes p2p/p2pupload/UpLeaf.h",
        # the upload manager includes the application and the service top
        "p2p/p2pupload/Up.cpp includes app/prepush/AppLeaf.h",
        "p2p/p2pupload/Up.cpp includes p2p/p2pservice/TopLeaf.h",
        # a report includes the application
        "ORBReportHelper.h includes app/prepush/AppLeaf.h",
        # the NAT layer includes the P2P ground; the old protocol, the top
        "p2p/p2pservice/punchservice/Nat.h includes p2p/p2pservice/base/Ground.h",
        "p2p/p2pservice/psservice/Ps.h includes p2p/p2pservice/TopLeaf.h",
        # the service top includes the download engine
        "p2p/p2pservice/Top.cpp includes proxy/task/Task.h",
        # the local server includes the application
        "proxy/localserver/Page.cpp includes app/prepush/AppLeaf.h",
        # the application includes the start-up
        "app/prepush/Manager.cpp includes DownloadManager.h",
        # one road includes the other, a road the manager, the client key a road
        "app/prepush/mp4/Road.h includes app/prepush/hls/Hls.h",
        "app/prepush/hls/Hls.h includes app/prepush/AppLeaf.h",
        "app/prepush/clientkey/Key.h includes app/prepush/mp4/Mp4Leaf.h",
    ])
    with tempfile.TemporaryDirectory() as root:
        for rel, text in tree.items():
            os.makedirs(os.path.join(root, os.path.dirname(rel)), exist_ok=True)
            with open(os.path.join(root, rel), "w") as f:
                f.write(text)
        _, faults = findings(root)
    got = sorted(f.split(" (")[0] for f in faults)
    if got != expected:
        print("self-test: missed %r" % sorted(set(expected) - set(got)))
        print("self-test: not planted %r" % sorted(set(got) - set(expected)))
        return 1
    print("self-test: all %d planted faults found" % len(expected))
    return 0


def main(argv):
    if len(argv) == 2 and argv[1] == "--self-test":
        return self_test()
    if len(argv) == 1:  # the tree this script belongs to
        argv = argv + [os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")]
    if len(argv) != 2 or not os.path.isdir(argv[1]):
        sys.stderr.write("usage: check_includes.py [source root] | --self-test\n")
        return 2
    edges, faults = findings(argv[1])
    for fault in faults:
        print(fault)
    if not faults:
        print("%d files: directions hold, no include loop" % len(edges))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
