"""Benchmarks of orvanti_agent_runtime_native.run_turn. Prints figures; asserts nothing.

  stream: one turn streaming N small chunks from a trivial Python provider, per chunk,
          beside (a) the bare cost of the same Python calls from a plain loop (the limit)
          and (b) the same per-chunk work written in pure Python (json.loads of each frame,
          json.dumps of each event payload, the same calls).
  tools:  one round of 64 concurrency-safe calls that each sleep 100 ms (ratio to the
          ideal 100 ms), and the per-call cost of a trivial tool through a turn beside the
          bare cost of calling it from Python.

Run with bench/agent_runtime_bench.sh (builds the module in Release first), or with
PYTHONPATH pointing at a build's agent_runtime/ folder:
  python3 bench/agent_runtime_bench.py [stream|tools|all] [--chunks N] [--repeat R]

Each figure is the median and range of R runs; the compared measurements run interleaved.
"""
import argparse
import json
import statistics
import threading
import time

import orvanti_agent_runtime_native as native

FRAME = json.dumps({"kind": "chunk", "chunk": {"content_delta": "tok "}})
DONE = json.dumps({"kind": "done"})
START = json.dumps({"stream_id": "s"})
EVENT_PAYLOAD = json.dumps({"delta": "tok "}, separators=(",", ":"))
POLL_REQUEST = json.dumps({"drain": False}, separators=(",", ":"))
MESSAGES = json.dumps([{"role": "user", "content": "hi"}])


def noop(*_args):
    return "{}"


def no(*_args):
    return False


class StreamHost:
    """A provider that answers `chunks` identical frames, then the end."""

    def __init__(self, chunks):
        self.left = chunks

    def stream_llm(self, _request):
        return START

    def next_stream_chunk(self, _stream_id):
        if self.left == 0:
            return DONE
        self.left -= 1
        return FRAME

    def emit(self, _kind, _payload):
        return None

    def poll_control(self, _request):
        return "{}"


def run_stream_turn(chunks):
    host = StreamHost(chunks)
    started = time.perf_counter()
    result = native.run_turn("{}", MESSAGES, "[]", "p", "m", host.emit, host.stream_llm, host.next_stream_chunk,
                             noop, no, no, noop, noop, noop, noop, host.poll_control, noop, noop, no)
    elapsed = time.perf_counter() - started
    assert len(json.loads(result)["history"][-1]["content"][0]["text"]) == 4 * chunks
    return elapsed / chunks


def bare_stream_calls(chunks):
    host = StreamHost(chunks)
    started = time.perf_counter()
    for _ in range(chunks):
        host.next_stream_chunk("s")
        host.emit("content_delta", EVENT_PAYLOAD)
        host.poll_control(POLL_REQUEST)
    return (time.perf_counter() - started) / chunks


def pure_python_stream(chunks):
    host = StreamHost(chunks)
    started = time.perf_counter()
    text = []
    while True:
        frame = json.loads(host.next_stream_chunk("s"))
        if frame["kind"] != "chunk":
            break
        delta = frame["chunk"]["content_delta"]
        text.append(delta)
        host.emit("content_delta", json.dumps({"delta": delta}))
        json.loads(host.poll_control(json.dumps({"drain": False})))
    assert len("".join(text)) == 4 * chunks
    return (time.perf_counter() - started) / chunks


def spread(samples, scale=1e6):
    """median [min .. max] of `samples`, scaled (to microseconds by default)."""
    return "%7.3f [%.3f .. %.3f]" % (statistics.median(samples) * scale, min(samples) * scale, max(samples) * scale)


def bench_stream(chunks, repeat):
    engine, bare, pure = [], [], []
    for _ in range(repeat):  # interleaved, so that a busy moment of the machine hits all three
        engine.append(run_stream_turn(chunks))
        bare.append(bare_stream_calls(chunks))
        pure.append(pure_python_stream(chunks))
    e, b, p = statistics.median(engine), statistics.median(bare), statistics.median(pure)
    print("stream, %d chunks, us/chunk, median [range] of %d interleaved runs:" % (chunks, repeat))
    print("  run_turn     %s" % spread(engine))
    print("  bare calls   %s   run_turn / bare   = %.2f  (aim <= 2)" % (spread(bare), e / b))
    print("  pure Python  %s   pure / run_turn   = %.2f  (aim >= 5)" % (spread(pure), p / e))


def tool_call_frame(call_id, name):
    return json.dumps({"kind": "chunk", "chunk": {"tool_call_delta": {"id": call_id, "name": name,
                                                                       "arguments": {"i": call_id}}}})


class ToolHost:
    """One round of tool calls, then a plain answer."""

    def __init__(self, count, name, exec_tool, safe):
        self.streams = [[tool_call_frame("c%d" % i, name) for i in range(count)], [json.dumps(
            {"kind": "chunk", "chunk": {"content_delta": "done"}})]]
        self.current = []
        self.exec_tool = exec_tool
        self.safe = safe
        self.exec_started = []

    def stream_llm(self, _request):
        self.current = list(self.streams.pop(0)) if self.streams else []
        return START

    def next_stream_chunk(self, _stream_id):
        return self.current.pop(0) if self.current else DONE

    def concurrency_safe(self, _call):
        return self.safe

    def post_tool_result(self, _request):
        return "{}"

    def run(self, config=None):
        started = time.perf_counter()
        native.run_turn(json.dumps(config or {}), MESSAGES, "[]", "p", "m", noop, self.stream_llm,
                        self.next_stream_chunk, self.exec_tool, self.concurrency_safe, no, noop, noop, noop,
                        self.post_tool_result, noop, noop, noop, no)
        return time.perf_counter() - started


def bench_tools(repeat):
    ok = '{"result": {"success": true}}'
    starts = []
    lock = threading.Lock()

    def sleeping_tool(_call):
        with lock:
            starts.append(time.perf_counter())
        time.sleep(0.1)
        return ok

    rounds = []
    spreads = []
    for _ in range(repeat):
        starts.clear()
        host = ToolHost(64, "sleep", sleeping_tool, True)
        # The turn without tools costs little; the round is timed from the first start to the
        # turn's end, and the whole turn beside it.
        whole = host.run({"max_tool_errors": 1000})
        rounds.append(whole)
        spreads.append(max(starts) - min(starts))
    middle = statistics.median(rounds)
    print("tools: 64 concurrency-safe calls sleeping 100 ms, whole turn, median [range] of %d runs:" % repeat)
    print("  %s ms   ratio to the ideal 100 ms = %.2f   (last start %s ms after the first)"
          % (spread(rounds, 1e3), middle / 0.1, spread(spreads, 1e3)))

    count = 2000
    arg = json.dumps({"id": "x", "name": "nop", "arguments": {"i": "x"}})

    def trivial_tool(_call):
        return ok

    for safe in (False, True):
        through, bare = [], []
        for _ in range(repeat):
            through.append(ToolHost(count, "nop", trivial_tool, safe).run({"max_tool_errors": 10 ** 6}) / count)
            started = time.perf_counter()
            for _ in range(count):
                trivial_tool(arg)
            bare.append((time.perf_counter() - started) / count)
        print("  trivial tool, %d %s calls in one round, us per call: %s through the turn, %s bare"
              % (count, "parallel" if safe else "sequential", spread(through), spread(bare)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("part", nargs="?", default="all", choices=["stream", "tools", "all"])
    parser.add_argument("--chunks", type=int, default=100000)
    parser.add_argument("--repeat", type=int, default=5)
    options = parser.parse_args()
    if options.part in ("stream", "all"):
        bench_stream(options.chunks, options.repeat)
    if options.part in ("tools", "all"):
        bench_tools(options.repeat)


if __name__ == "__main__":
    main()
