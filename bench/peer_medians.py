"""Prints the medians of a hyperfine export whose first command is named "ours", and our ratio to each peer.

    python3 bench/peer_medians.py times.json
"""
import json
import sys

results = {r["command"]: r["median"] for r in json.load(open(sys.argv[1]))["results"]}
ours = results.pop("ours")
width = max(len(name) for name in list(results) + ["ours"])
print(f"{'tool':<{width}} {'median wall':>12} {'ours / tool':>12}")
print(f"{'ours':<{width}} {ours * 1000:>9.0f} ms {'':>12}")
for name, median in results.items():
    print(f"{name:<{width}} {median * 1000:>9.0f} ms {ours / median:>12.2f}")
fastest = min(results, key=results.get)
print(f"fastest peer: {fastest}; ours takes {ours / results[fastest]:.2f} of its time")
