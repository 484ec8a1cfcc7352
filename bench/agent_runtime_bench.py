"""Benchmarks of orvanti_agent_runtime_native.run_turn beside its peers. Prints figures; asserts nothing.

  stream: one turn streaming N small chunks from a trivial Python provider, per chunk, beside
          - careful Python: the same protocol work written in Python with ordinary care (each
            JSON frame read, each event written as compact JSON, the same three calls), names
            bound locally, constant texts built once, and the engine's own shortcut for the
            empty control reply;
          - bare calls: the same three calls from a Python loop with constant arguments, and
            nothing else (no reading, no writing);
          - lock floor: the same bare calls made from C, each inside its own release and re-take
            of the interpreter lock, which is what the runtime's threading rules allow at best
            (each callable invocation holds the lock for its own duration only).
  tools:  one round of 64 concurrency-safe calls that each sleep 100 ms, and rounds of trivial
          calls (parallel and sequential), through a turn beside a warm
          concurrent.futures.ThreadPoolExecutor running the same calls (the peer).

Run with bench/agent_runtime_bench.sh (builds the modules in Release first), or with PYTHONPATH
holding a build's agent_runtime/ and bench/ folders:
  python3 bench/agent_runtime_bench.py [stream|tools|all] [--chunks N] [--repeat R]

The subjects of each part run interleaved (their order rotating from one repetition to the
next); every figure is the median [min .. max] of R repetitions, and every ratio is taken per
repetition, between runs made side by side, before its median and range are printed.
"""
import argparse
import concurrent.futures
import json
import statistics
import threading
import time

import orvanti_agent_runtime_native as native
import orvanti_bench_call_floor as call_floor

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


def careful_python_stream(chunks):
    host = StreamHost(chunks)
    next_chunk, emit, poll = host.next_stream_chunk, host.emit, host.poll_control
    loads = json.loads
    # The engine's events: compact, raw UTF-8. One encoder, made once.
    encode = json.JSONEncoder(ensure_ascii=False, separators=(",", ":")).encode
    poll_request = encode({"drain": False})
    stream_id = json.loads(host.stream_llm(MESSAGES))["stream_id"]
    parts = []
    append = parts.append
    cancel = False
    started = time.perf_counter()
    while True:
        frame = loads(next_chunk(stream_id))
        if frame.get("kind") != "chunk":
            break
        delta = frame["chunk"].get("content_delta")
        if delta is not None:
            append(delta)
            emit("content_delta", encode({"delta": delta}))
        reply = poll(poll_request)
        if reply != "{}":  # the same shortcut the engine takes for the usual reply
            cancel = loads(reply).get("cancel") is True
            if cancel:
                break
    text = "".join(parts)
    elapsed = time.perf_counter() - started
    assert len(text) == 4 * chunks and not cancel
    return elapsed / chunks


def bare_stream_calls(chunks):
    host = StreamHost(chunks)
    next_chunk, emit, poll = host.next_stream_chunk, host.emit, host.poll_control
    started = time.perf_counter()
    for _ in range(chunks):
        next_chunk("s")
        emit("content_delta", EVENT_PAYLOAD)
        poll(POLL_REQUEST)
    return (time.perf_counter() - started) / chunks


def lock_floor_stream_calls(chunks):
    host = StreamHost(chunks)
    calls = [(host.next_stream_chunk, ("s",)), (host.emit, ("content_delta", EVENT_PAYLOAD)),
             (host.poll_control, (POLL_REQUEST,))]
    started = time.perf_counter()
    call_floor.call_each_released(chunks, calls)
    return (time.perf_counter() - started) / chunks


def spread(samples, scale=1.0, digits=3):
    """median [min .. max] of `samples`, scaled."""
    form = "%%.%df" % digits
    return ("%s [%s .. %s]" % (form, form, form)) % (statistics.median(samples) * scale, min(samples) * scale,
                                                     max(samples) * scale)


def ratios(numerators, denominators):
    return [n / d for n, d in zip(numerators, denominators)]


def run_interleaved(subjects, repeat):
    """Runs each (name, function) of `subjects` once per repetition, rotating their order;
    returns {name: [sample per repetition]}."""
    samples = {name: [] for name, _ in subjects}
    for r in range(repeat):
        for i in range(len(subjects)):
            name, function = subjects[(r + i) % len(subjects)]
            samples[name].append(function())
    return samples


def bench_stream(chunks, repeat):
    s = run_interleaved([("run_turn", lambda: run_stream_turn(chunks)),
                         ("careful", lambda: careful_python_stream(chunks)),
                         ("bare", lambda: bare_stream_calls(chunks)),
                         ("floor", lambda: lock_floor_stream_calls(chunks))], repeat)
    print("stream, %d chunks, us per chunk, median [range] of %d interleaved runs:" % (chunks, repeat))
    print("  run_turn         %s" % spread(s["run_turn"], 1e6))
    print("  careful Python   %s" % spread(s["careful"], 1e6))
    print("  bare calls       %s" % spread(s["bare"], 1e6))
    print("  lock floor       %s" % spread(s["floor"], 1e6))
    print("ratios per run, median [range]:")
    print("  run_turn / lock floor      %s   (aim <= 1.5)" % spread(ratios(s["run_turn"], s["floor"]), digits=2))
    print("  run_turn / bare calls      %s" % spread(ratios(s["run_turn"], s["bare"]), digits=2))
    print("  lock floor / bare calls    %s" % spread(ratios(s["floor"], s["bare"]), digits=2))
    print("  careful Python / run_turn  %s" % spread(ratios(s["careful"], s["run_turn"]), digits=2))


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


TOOL_REPLY = '{"result": {"success": true}}'


def call_request(i, name):
    return json.dumps({"id": "c%d" % i, "name": name, "arguments": {"i": "c%d" % i}}, separators=(",", ":"))


def executor_round(executor, tool, requests, parallel):
    """The peer: the same calls on a warm executor, all at once or one after another, each
    reply read as JSON as the turn reads it."""
    started = time.perf_counter()
    if parallel:
        replies = [future.result() for future in [executor.submit(tool, r) for r in requests]]
    else:
        replies = [executor.submit(tool, r).result() for r in requests]
    for reply in replies:
        json.loads(reply)
    return time.perf_counter() - started


def warm(executor, workers):
    """Starts every worker of `executor` (each is started on demand) and waits for them."""
    barrier = threading.Barrier(workers + 1)
    futures = [executor.submit(barrier.wait) for _ in range(workers)]
    barrier.wait()
    for future in futures:
        future.result()


def bench_tools(repeat):
    sleepers = 64
    sleep_requests = [call_request(i, "sleep") for i in range(sleepers)]

    def sleeping_tool(_call):
        time.sleep(0.1)
        return TOOL_REPLY

    trivial_count = 2000
    trivial_requests = [call_request(i, "nop") for i in range(trivial_count)]

    def trivial_tool(_call):
        return TOOL_REPLY

    with concurrent.futures.ThreadPoolExecutor(max_workers=sleepers) as wide, \
            concurrent.futures.ThreadPoolExecutor() as narrow:
        warm(wide, sleepers)
        warm(narrow, narrow._max_workers)
        s = run_interleaved([
            ("turn sleep", lambda: ToolHost(sleepers, "sleep", sleeping_tool, True).run({"max_tool_errors": 1000})),
            ("executor sleep", lambda: executor_round(wide, sleeping_tool, sleep_requests, True)),
            ("turn parallel", lambda: ToolHost(trivial_count, "nop", trivial_tool, True).run(
                {"max_tool_errors": 10 ** 6}) / trivial_count),
            ("executor parallel", lambda: executor_round(narrow, trivial_tool, trivial_requests, True) / trivial_count),
            ("turn sequential", lambda: ToolHost(trivial_count, "nop", trivial_tool, False).run(
                {"max_tool_errors": 10 ** 6}) / trivial_count),
            ("executor sequential",
             lambda: executor_round(narrow, trivial_tool, trivial_requests, False) / trivial_count),
        ], repeat)
        narrow_workers = narrow._max_workers
    print("tools, median [range] of %d interleaved runs (peer: a warm ThreadPoolExecutor, %d workers for the "
          "sleeping calls, %d for the trivial ones):" % (repeat, sleepers, narrow_workers))
    print("  %d concurrency-safe calls sleeping 100 ms, whole round, ms:" % sleepers)
    print("    through a turn  %s   (the whole turn)" % spread(s["turn sleep"], 1e3, 1))
    print("    executor        %s" % spread(s["executor sleep"], 1e3, 1))
    print("    turn / executor %s   turn / ideal 100 ms %s"
          % (spread(ratios(s["turn sleep"], s["executor sleep"]), digits=2),
             spread([t / 0.1 for t in s["turn sleep"]], digits=2)))
    for mode in ("parallel", "sequential"):
        turn, peer = s["turn " + mode], s["executor " + mode]
        print("  %d trivial calls, %s, us per call:" % (trivial_count, mode))
        print("    through a turn  %s   (the whole turn: frames, hooks, events and results included)"
              % spread(turn, 1e6))
        print("    executor        %s" % spread(peer, 1e6))
        print("    turn / executor %s" % spread(ratios(turn, peer), digits=2))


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
