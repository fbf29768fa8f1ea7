#!/usr/bin/env python3
"""Load on the loopback host of the real executable.

Starts the executable on a throw-away sandbox machine, opens event subscribers that keep reading,
then sends requests from many concurrent clients, each request on a fresh connection (a burst of
connects, as many tabs or scripts would make), alternating a command through the bridge and a shell
facility. Prints requests/s and the latency percentiles of whole requests (connect to last byte).

    python3 bench/loopback_load.py [--executable build/app/quillfern] [--requests 2000]
                                   [--connections 200] [--subscribers 50] [--keep-alive] [--processes 4]
"""
import argparse
import asyncio
import json
import multiprocessing
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time


def sandbox_environment(home):
    drive = os.path.join(home, "C")
    profile = os.path.join(drive, "Users", "alice")
    for folder in ("Local", "Roaming"):
        os.makedirs(os.path.join(profile, "AppData", folder), exist_ok=True)
    machine = os.path.join(home, "machine.json")
    with open(machine, "w") as out:
        json.dump({"drives": {"C": {"root": drive, "fileSystem": "NTFS", "type": "fixed", "label": "Local Disk"}}}, out)
    return {
        "HOME": home,
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "QUILLFERN_SHELL_HOST": "loopback",
        "QUILLFERN_EMULATED_MACHINE": machine,
        "SystemDrive": "C:",
        "USERPROFILE": r"C:\Users\alice",
        "LOCALAPPDATA": r"C:\Users\alice\AppData\Local",
        "APPDATA": r"C:\Users\alice\AppData\Roaming",
    }


async def read_answer(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = re.search(rb"(?i)\r\ncontent-length: *(\d+)", head)
    body = await reader.readexactly(int(length.group(1))) if length else b""
    return status, body


def request_bytes(port, token, index):
    if index % 2 == 0:
        path, body = "/ipc/get_app_distribution", b"{}"
    else:
        path, body = "/shell/app.version", b"{}"
    return (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nx-quillfern-token: {token}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body


async def subscriber(port, token, ready, stop, counts):
    """An event page: holds its stream and reads it; refused (the host keeps at most 16 streams), it tries
    again a second later as a browser's event source does."""
    announced = False
    while not stop.is_set():
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        writer.write(f"GET /events?token={token} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        await writer.drain()
        head = await reader.readuntil(b"\r\n\r\n")
        streaming = head.startswith(b"HTTP/1.1 200")
        counts["streams" if streaming else "refused"] += 1
        if not announced:
            announced = True
            ready.release()
        while streaming and not stop.is_set():
            try:
                if not await asyncio.wait_for(reader.read(65536), 0.5):
                    break
            except asyncio.TimeoutError:
                pass
        writer.close()
        if not streaming:
            try:
                await asyncio.wait_for(stop.wait(), 1.0)
            except asyncio.TimeoutError:
                pass


async def client(port, token, count, first_index, keep_alive, latencies, failures):
    reader = writer = None
    for i in range(count):
        started = time.perf_counter()
        try:
            if writer is None:
                reader, writer = await asyncio.open_connection("127.0.0.1", port)
            writer.write(request_bytes(port, token, first_index + i))
            await writer.drain()
            status, _ = await read_answer(reader)
            if status != 200:
                failures.append(status)
        except (OSError, asyncio.IncompleteReadError) as error:
            failures.append(repr(error))
            writer = None
        latencies.append(time.perf_counter() - started)
        if writer is not None and not keep_alive:
            writer.close()
            writer = None
    if writer is not None:
        writer.close()


def client_process(job):
    """One load process (a single Python loop cannot keep 200 connections busy): its share of the clients."""
    port, token, clients, per_client, first_client, keep_alive = job

    async def run():
        latencies, failures = [], []
        await asyncio.gather(*(client(port, token, per_client, (first_client + c) * per_client, keep_alive,
                                      latencies, failures) for c in range(clients)))
        return latencies, failures

    return asyncio.run(run())


async def load(port, token, args):
    stop = asyncio.Event()
    ready = asyncio.Semaphore(0)
    counts = {"streams": 0, "refused": 0}
    subscribers = [asyncio.create_task(subscriber(port, token, ready, stop, counts)) for _ in range(args.subscribers)]
    for _ in range(args.subscribers):
        await asyncio.wait_for(ready.acquire(), 30)
    per_client = args.requests // args.connections
    shares = [args.connections // args.processes + (1 if p < args.connections % args.processes else 0)
              for p in range(args.processes)]
    jobs, first = [], 0
    for share in shares:
        jobs.append((port, token, share, per_client, first, args.keep_alive))
        first += share
    with multiprocessing.Pool(args.processes) as pool:
        started = time.perf_counter()
        results = await asyncio.get_running_loop().run_in_executor(None, pool.map, client_process, jobs)
        elapsed = time.perf_counter() - started
    stop.set()
    await asyncio.gather(*subscribers, return_exceptions=True)
    latencies = [value for part in results for value in part[0]]
    failures = [value for part in results for value in part[1]]
    return latencies, failures, elapsed, counts


def cpu_seconds(pid):
    """User and system CPU time of a process so far."""
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser.add_argument("--executable", default=os.path.join(root, "build", "app", "quillfern"))
    parser.add_argument("--requests", type=int, default=2000)
    parser.add_argument("--connections", type=int, default=200)
    parser.add_argument("--subscribers", type=int, default=50)
    parser.add_argument("--keep-alive", action="store_true", help="reuse each client's connection")
    parser.add_argument("--processes", type=int, default=4, help="load processes sharing the clients")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="quillfern-load-") as home:
        process = subprocess.Popen([args.executable], env=sandbox_environment(home), stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True)
        try:
            match = None
            for line in process.stdout:
                match = re.match(r"QUILLFERN_URL=http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64})", line)
                if match:
                    break
            if not match:
                sys.exit("the executable did not print its address")
            port, token = int(match.group(1)), match.group(2)
            cpu_before = cpu_seconds(process.pid)
            latencies, failures, elapsed, counts = asyncio.run(load(port, token, args))
            server_cpu = cpu_seconds(process.pid) - cpu_before
        finally:
            process.terminate()
            process.wait(30)

    latencies.sort()
    ms = [value * 1000 for value in latencies]
    print(f"requests      {len(ms)} ({args.connections} concurrent clients, "
          f"{'keep-alive' if args.keep_alive else 'a new connection each'})")
    print(f"subscribers   {args.subscribers} ({counts['streams']} streams opened, {counts['refused']} refusals "
          "beyond the 16-stream limit, retried each second)")
    print(f"failures      {len(failures)}" + (f" (first: {failures[0]})" if failures else ""))
    print(f"requests/s    {len(ms) / elapsed:.0f}")
    print(f"p50           {statistics.median(ms):.1f} ms")
    print(f"p99           {ms[min(len(ms) - 1, int(len(ms) * 0.99))]:.1f} ms")
    print(f"max           {ms[-1]:.1f} ms")
    print(f"host CPU      {server_cpu * 1000 / len(ms):.3f} ms a request ({server_cpu:.2f} s in {elapsed:.2f} s, "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} processors)")


if __name__ == "__main__":
    main()
