"""Load and fault tests of orvanti-egress-proxy through its binary, on loopback only, bounded in
count and time: thousands of concurrent tunnels, slow and vanishing clients, upstreams that reset
or stall, and descriptor exhaustion. Each checks that no tunnel loses or mixes bytes, that the
proxy keeps serving, and that its descriptors and memory come back to their idle level. Figures
are printed; the bounds leave room for allocator noise only.

The binary comes from ORVANTI_EGRESS_PROXY."""

import asyncio
import os
import resource
import select
import socket
import struct
import subprocess
import sys
import time
import unittest

BINARY = os.environ.get("ORVANTI_EGRESS_PROXY", "")
WAIT = 20.0  # seconds any one phase may take before the test gives up
ESTABLISHED = b"HTTP/1.1 200 Connection Established\r\ncontent-length: 0\r\n\r\n"
TUNNELS = 2000
PIECE = 8 * 1024


def built_with_asan(path):
    """AddressSanitizer keeps freed memory in a quarantine, and ThreadSanitizer's allocator and
    shadow memory grow on their own, so resident sizes of such a build say nothing about leaks:
    its memory figures are printed but not judged."""
    try:
        with open(path, "rb") as binary:
            content = binary.read()
            return b"__asan_init" in content or b"__tsan_init" in content
    except OSError:
        return False


UNDER_ASAN = built_with_asan(BINARY)


def built_with_ubsan(path):
    """UndefinedBehaviorSanitizer probes memory through a pipe the first time it checks an object's
    dynamic type; with every descriptor taken that probe fails and it reports the object as broken
    and stops the program. Descriptor exhaustion cannot be judged in such a build."""
    try:
        with open(path, "rb") as binary:
            return b"__ubsan_handle" in binary.read()
    except OSError:
        return False


UNDER_UBSAN = built_with_ubsan(BINARY)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def abort_with_reset(writer):
    """Drops a connection the way a vanished peer does: a reset instead of an orderly close."""
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    writer.transport.abort()


class Upstreams:
    """The proxy's destinations, all on 127.0.0.1: an echo server, one that resets every
    connection after its first bytes, one that accepts and then never reads, and a plain HTTP
    server for the forwarder that answers with the body it received."""

    def __init__(self):
        self.stalled = []
        self.servers = []

    async def start(self):
        async def echo(reader, writer):
            try:
                while data := await reader.read(65536):
                    writer.write(data)
                    await writer.drain()
            except (ConnectionError, OSError):
                pass
            writer.close()

        async def reset(reader, writer):
            await reader.read(1)
            abort_with_reset(writer)

        async def stall(_reader, writer):
            self.stalled.append(writer)  # held open, never read, until close_stalled()

        async def http(reader, writer):
            try:
                head = await reader.readuntil(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":", 1)[1])
                body = await reader.readexactly(length)
                writer.write(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % len(body) + body)
                await writer.drain()
            except (asyncio.IncompleteReadError, ConnectionError, OSError):
                pass
            writer.close()

        for name, handler in (("echo", echo), ("reset", reset), ("stall", stall), ("http", http)):
            server = await asyncio.start_server(handler, "127.0.0.1", 0, backlog=4096)
            self.servers.append(server)
            setattr(self, name, server.sockets[0].getsockname()[1])

    def close_stalled(self):
        for writer in self.stalled:
            writer.transport.abort()
        self.stalled.clear()

    async def close(self):
        self.close_stalled()
        for server in self.servers:
            server.close()


class Proxy:
    def __init__(self, upstreams, preexec_fn=None):
        args = ["--bind", "127.0.0.1:0", "--connect-timeout", "2",
                "--inject-host", "127.0.0.1", "--inject-port", str(upstreams.http), "--inject-scheme", "http",
                "--inject-secret-env", "LOAD_SECRET"]
        for port in (upstreams.echo, upstreams.reset, upstreams.stall):
            args += ["--allow", f"127.0.0.1:{port}"]
        self.proc = subprocess.Popen([BINARY, *args], env={"LOAD_SECRET": "s3cret"}, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        ready, _, _ = select.select([self.proc.stderr], [], [], WAIT)
        line = self.proc.stderr.readline().decode() if ready else ""
        if "(compiled)" not in line:
            self.stop()
            raise AssertionError(f"proxy did not start: {line!r}")
        self.port = int(line.rsplit(":", 1)[1].split(" ")[0])
        self.pid = self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=WAIT)
        self.proc.stderr.close()


async def tunnel(proxy_port, target_port, payload, head_piece=None, hold=None, established=None):
    """One CONNECT tunnel to the echo server: the first half of the payload rides right behind
    the head, the second half follows the 200 line; every byte must come back, in order. With
    `head_piece`, the head goes out that many bytes at a time. With `hold`, the established tunnel
    waits for that event before the second half goes out. `established` (a list) gets an entry
    once the 200 line has arrived."""
    reader, writer = await asyncio.open_connection("127.0.0.1", proxy_port)
    try:
        head = f"CONNECT 127.0.0.1:{target_port} HTTP/1.1\r\nHost: x\r\n\r\n".encode()
        half = len(payload) // 2
        if head_piece:
            for i in range(0, len(head), head_piece):
                writer.write(head[i:i + head_piece])
                await writer.drain()
                await asyncio.sleep(0.002)
            writer.write(payload[:half])
        else:
            writer.write(head + payload[:half])
        status = await reader.readexactly(len(ESTABLISHED))
        if status != ESTABLISHED:
            raise AssertionError(f"tunnel refused: {status!r}")
        if established is not None:
            established.append(True)
        if hold is not None:
            await hold.wait()
        writer.write(payload[half:])
        await writer.drain()
        echoed = await reader.readexactly(len(payload))
        if echoed != payload:
            raise AssertionError("tunnel bytes lost or changed")
    finally:
        writer.close()
    return True


async def vanish_mid_tunnel(proxy_port, target_port):
    reader, writer = await asyncio.open_connection("127.0.0.1", proxy_port)
    writer.write(f"CONNECT 127.0.0.1:{target_port} HTTP/1.1\r\n\r\n".encode() + os.urandom(PIECE))
    await reader.readexactly(len(ESTABLISHED))
    await reader.readexactly(PIECE // 2)
    abort_with_reset(writer)


async def vanish_mid_head(proxy_port):
    _reader, writer = await asyncio.open_connection("127.0.0.1", proxy_port)
    writer.write(b"CONNECT 127.0.0.1:1 HTT")
    await writer.drain()
    await asyncio.sleep(0.01)
    abort_with_reset(writer)


async def vanish_mid_body(proxy_port):
    _reader, writer = await asyncio.open_connection("127.0.0.1", proxy_port)
    writer.write(b"POST http://127.0.0.1/upload HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + b"x" * 5000)
    await writer.drain()
    await asyncio.sleep(0.05)
    abort_with_reset(writer)


async def forwarded(proxy_port, body):
    reader, writer = await asyncio.open_connection("127.0.0.1", proxy_port)
    writer.write(b"POST http://127.0.0.1/echo HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
    await writer.drain()
    answer = await reader.read()
    writer.close()
    if not answer.startswith(b"HTTP/1.1 200 OK\r\n") or not answer.endswith(b"\r\n\r\n" + body):
        raise AssertionError(f"forwarded answer wrong: {answer[:80]!r}")
    return True


async def ends_without_tunnel_data(proxy_port, target_port):
    """A tunnel to an upstream that resets: the client sees its connection end, nothing else."""
    reader, writer = await asyncio.open_connection("127.0.0.1", proxy_port)
    writer.write(f"CONNECT 127.0.0.1:{target_port} HTTP/1.1\r\n\r\n".encode() + b"hello")
    try:
        rest = await asyncio.wait_for(reader.read(), WAIT)
    except ConnectionResetError:
        rest = ESTABLISHED
    writer.close()
    if rest != ESTABLISHED:
        raise AssertionError(f"reset upstream gave {rest!r}")
    return True


async def stalled_tunnel(proxy_port, target_port):
    """A tunnel to an upstream that never reads: the client pushes until the way is full, then
    vanishes."""
    reader, writer = await asyncio.open_connection("127.0.0.1", proxy_port)
    writer.write(f"CONNECT 127.0.0.1:{target_port} HTTP/1.1\r\n\r\n".encode())
    await reader.readexactly(len(ESTABLISHED))
    writer.write(b"z" * (4 * 1024 * 1024))
    try:
        await asyncio.wait_for(writer.drain(), 0.5)
    except asyncio.TimeoutError:
        pass
    abort_with_reset(writer)


async def until(condition):
    """Waits (bounded) until `condition` holds; whether it did."""
    deadline = time.monotonic() + WAIT
    while not condition():
        if time.monotonic() > deadline:
            return False
        await asyncio.sleep(0.02)
    return True


async def quiet_descriptors(proxy):
    """The proxy's descriptor count once it has stopped changing (closes finish asynchronously)."""
    deadline = time.monotonic() + WAIT
    last, steady = open_descriptors(proxy.pid), 0
    while steady < 6 and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
        now = open_descriptors(proxy.pid)
        steady = steady + 1 if now == last else 0
        last = now
    return last


async def settle(proxy, idle_fds):
    """Waits (bounded) until the proxy holds no more descriptors than when it was idle."""
    deadline = time.monotonic() + WAIT
    while open_descriptors(proxy.pid) > idle_fds and time.monotonic() < deadline:
        await asyncio.sleep(0.05)
    return open_descriptors(proxy.pid)


def payloads(count, size):
    return [os.urandom(size) for _ in range(count)]


@unittest.skipUnless(BINARY, "ORVANTI_EGRESS_PROXY names no binary")
class ProxyUnderLoad(unittest.TestCase):
    def report(self, text):
        print(f"\n{self.id().rsplit('.', 1)[1]}: {text}", file=sys.stderr)

    def test_thousands_of_concurrent_tunnels_lose_no_bytes_and_leave_nothing_behind(self):
        async def scenario():
            upstreams = Upstreams()
            await upstreams.start()
            proxy = Proxy(upstreams)
            try:
                await asyncio.gather(*(tunnel(proxy.port, upstreams.echo, p) for p in payloads(20, PIECE)))
                idle_fds = await quiet_descriptors(proxy)
                idle_rss = rss_kib(proxy.pid)
                figures = []
                for wave in range(2):
                    hold = asyncio.Event()
                    started = time.monotonic()
                    tasks = [asyncio.create_task(tunnel(proxy.port, upstreams.echo, p, hold=hold))
                             for p in payloads(TUNNELS, PIECE)]
                    # All tunnels are open at once before any closes.
                    deadline = time.monotonic() + WAIT
                    while open_descriptors(proxy.pid) < idle_fds + 2 * TUNNELS and time.monotonic() < deadline:
                        if any(t.done() for t in tasks):
                            break
                        await asyncio.sleep(0.05)
                    peak_fds = open_descriptors(proxy.pid)
                    peak_rss = rss_kib(proxy.pid)
                    hold.set()
                    results = await asyncio.wait_for(asyncio.gather(*tasks), WAIT)
                    elapsed = time.monotonic() - started
                    after_fds = await settle(proxy, idle_fds)
                    await asyncio.sleep(0.2)
                    after_rss = rss_kib(proxy.pid)
                    figures.append((peak_fds, peak_rss, after_fds, after_rss, elapsed))
                    self.assertEqual(results, [True] * TUNNELS)
                    self.assertGreaterEqual(peak_fds, idle_fds + 2 * TUNNELS, "tunnels were not all open at once")
                    self.assertEqual(after_fds, idle_fds, "descriptors left open after the tunnels closed")
                self.report(f"{TUNNELS} concurrent tunnels x {PIECE} bytes each way, two waves: idle "
                            f"{idle_fds} fds / {idle_rss} KiB; " + "; ".join(
                                f"wave {i + 1}: peak {f[0]} fds / {f[1]} KiB, after {f[2]} fds / {f[3]} KiB "
                                f"in {f[4]:.1f} s" for i, f in enumerate(figures)))
                # The second wave needs no more memory than the first left behind: nothing piles up.
                if not UNDER_ASAN:
                    self.assertLess(figures[1][3], figures[0][3] + 4096, "memory grew from wave to wave")
                self.assertTrue(proxy.alive())
            finally:
                proxy.stop()
                await upstreams.close()

        asyncio.run(scenario())

    def test_slow_vanishing_clients_and_bad_upstreams_leave_the_proxy_serving(self):
        async def scenario():
            upstreams = Upstreams()
            await upstreams.start()
            proxy = Proxy(upstreams)
            try:
                await asyncio.gather(*(tunnel(proxy.port, upstreams.echo, p) for p in payloads(10, PIECE)))
                idle_fds = await quiet_descriptors(proxy)
                idle_rss = rss_kib(proxy.pid)
                started = time.monotonic()
                good = [tunnel(proxy.port, upstreams.echo, p) for p in payloads(200, 4 * PIECE)]
                slow = [tunnel(proxy.port, upstreams.echo, p, head_piece=1) for p in payloads(20, PIECE)]
                bodies = [forwarded(proxy.port, p) for p in payloads(20, 3000)]
                resets = [ends_without_tunnel_data(proxy.port, upstreams.reset) for _ in range(20)]
                chaos = ([vanish_mid_tunnel(proxy.port, upstreams.echo) for _ in range(50)] +
                         [vanish_mid_head(proxy.port) for _ in range(50)] +
                         [vanish_mid_body(proxy.port) for _ in range(20)] +
                         [stalled_tunnel(proxy.port, upstreams.stall) for _ in range(20)])
                results = await asyncio.wait_for(asyncio.gather(*good, *slow, *bodies, *resets, *chaos), WAIT)
                checked = len(good) + len(slow) + len(bodies) + len(resets)
                self.assertEqual(results[:checked], [True] * checked)
                self.assertTrue(proxy.alive())
                # Stalled upstreams keep their tunnels (and descriptors) until they go away.
                upstreams.close_stalled()
                after_fds = await settle(proxy, idle_fds)
                after_rss = rss_kib(proxy.pid)
                # Still serving, byte for byte.
                self.assertEqual(await tunnel(proxy.port, upstreams.echo, os.urandom(PIECE)), True)
                self.report(f"{checked} checked exchanges among {len(chaos)} vanishing or stalling ones in "
                            f"{time.monotonic() - started:.1f} s; fds {idle_fds} -> {after_fds}; "
                            f"RSS {idle_rss} -> {after_rss} KiB")
                self.assertEqual(after_fds, idle_fds, "descriptors left open after the faults")
                if not UNDER_ASAN:
                    self.assertLess(after_rss, idle_rss + 16 * 1024, "memory did not come back near its idle level")
            finally:
                proxy.stop()
                await upstreams.close()

        asyncio.run(scenario())

    @unittest.skipIf(UNDER_UBSAN, "the sanitizer itself needs free descriptors")
    def test_descriptor_exhaustion_keeps_open_tunnels_exact_and_serving_resumes(self):
        def small_table():
            resource.setrlimit(resource.RLIMIT_NOFILE, (256, 256))

        async def scenario():
            upstreams = Upstreams()
            await upstreams.start()
            proxy = Proxy(upstreams, preexec_fn=small_table)
            flood = []
            try:
                # Twenty tunnels stand (a tunnel may take six descriptors: two sockets and two
                # kernel pipes), then far more connections arrive than descriptors are left: the
                # proxy runs out and must wait, not stop, and the standing tunnels stay exact.
                hold = asyncio.Event()
                established = []
                open_tunnels = [asyncio.create_task(tunnel(proxy.port, upstreams.echo, p, hold=hold,
                                                           established=established))
                                for p in payloads(20, PIECE)]
                self.assertTrue(await until(lambda: len(established) == 20 or any(t.done() for t in open_tunnels)))
                self.assertEqual(len(established), 20, "the standing tunnels did not all open")
                for _ in range(300):
                    flood.append(await asyncio.open_connection("127.0.0.1", proxy.port))
                # Every descriptor taken, with connections still queued: accepting fails from now on.
                self.assertTrue(await until(lambda: open_descriptors(proxy.pid) >= 256), "the table never filled up")
                self.assertTrue(proxy.alive(), "the proxy stopped when descriptors ran out")
                exhausted_fds = open_descriptors(proxy.pid)
                hold.set()
                self.assertEqual(await asyncio.wait_for(asyncio.gather(*open_tunnels), WAIT), [True] * 20)
                for _reader, writer in flood:
                    writer.close()
                flood.clear()
                # Serving resumes once descriptors are free again.
                results = await asyncio.wait_for(
                    asyncio.gather(*(tunnel(proxy.port, upstreams.echo, p) for p in payloads(30, PIECE))), WAIT)
                self.assertEqual(results, [True] * 30)
                self.report(f"limit 256 fds, {exhausted_fds} in use under a flood of 300; 20 standing tunnels "
                            f"exact, 30 new tunnels served after the flood")
                self.assertTrue(proxy.alive())
            finally:
                for _reader, writer in flood:
                    writer.close()
                proxy.stop()
                await upstreams.close()

        asyncio.run(scenario())


if __name__ == "__main__":
    unittest.main()
