"""Soak test of run_turn: many turns in a row, then turns on several Python threads at once,
mixing plain answers, parallel tool batches, tool time-outs, cancels mid-stream, provider errors
with a retry, and callables that raise or answer garbage. After each phase the process's
memory and the reference counts of the callables must be back where they were.

Every turn carries large texts (prompt, streamed answer, tool data), so that a copy the module
fails to free on any path shows up in the resident size many times over. The figures are
printed; the bounds are generous against allocator noise and far below what a per-turn leak
of any of those texts would add up to."""
import gc
import json
import os
import sys
import threading
import time
import unittest

import orvanti_agent_runtime_native as native

PAYLOAD = 64 * 1024
# Under AddressSanitizer (scripts/sanitize.sh preloads it) freed memory waits in a quarantine,
# so the resident size says nothing about leaks there; the turns then look for memory errors
# and reference counts only, and fewer of them keep the run short.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
SERIAL_TURNS = 48 if UNDER_ASAN else 160
THREADS = 4
TURNS_PER_THREAD = 16 if UNDER_ASAN else 40
# A leak of one payload per turn would add SERIAL_TURNS * 64 KiB = 10 MiB; allocator noise
# after a warm-up stays within a few MiB.
RSS_SLACK = 6 * 1024 * 1024

SCENARIOS = ["plain", "tools", "timeout", "cancel", "provider_error", "raising", "garbage", "plain_tools"]


def rss_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def chunk(**fields):
    return {"kind": "chunk", "chunk": fields}


class SoakHost:
    """One host per thread. Its 14 callables are plain functions made once, so that their
    reference counts can be compared across turns; the scenario of the next turn is set on the
    host before run()."""

    def __init__(self, tag):
        self.tag = tag
        self.blob = (tag * (PAYLOAD // len(tag) + 1))[:PAYLOAD]
        self.scenario = "plain"
        self.streams = {}
        self.lock = threading.Lock()  # executor calls of one turn run on pool threads
        self.counter = 0
        self.cancel_after = None
        self.completed = {}
        self.callables = self._make_callables()

    def _stream_frames(self, round_index):
        blob = self.blob
        usage = chunk(usage={"prompt_tokens": 10, "completion_tokens": 5, "total_tokens": 15})
        s = self.scenario
        if s in ("tools", "plain_tools") and round_index == 0:
            calls = [chunk(tool_call_delta={"id": "r%d" % i, "name": "read", "arguments": {"n": i, "pad": blob[:4096]}})
                     for i in range(3)]
            return calls + [chunk(tool_call_delta={"id": "w", "name": "write", "arguments": {}}), usage]
        if s in ("timeout", "raising", "garbage") and round_index == 0:
            name = {"timeout": "slow", "raising": "explode", "garbage": "babble"}[s]
            return [chunk(tool_call_delta={"id": "x", "name": name, "arguments": {}})]
        if s == "provider_error" and round_index == 0:
            return [chunk(content_delta=blob[:1000]), {"kind": "error", "error": "overloaded " + blob[:2000],
                                                       "error_kind": "server"}]
        if s == "cancel":
            return None  # endless
        return [chunk(content_delta=blob), chunk(reasoning_delta=blob[:8192]), usage]

    def _make_callables(self):
        host = self

        def emit(kind, payload_json):
            if not isinstance(kind, str) or not isinstance(payload_json, str):
                raise AssertionError("emit got %r" % (kind,))

        def stream_llm(request_json):
            request = json.loads(request_json)
            with host.lock:
                host.counter += 1
                stream_id = "%s-%d" % (host.tag, host.counter)
                rounds = host.completed.setdefault("rounds", 0)
                host.completed["rounds"] = rounds + 1
            host.streams[stream_id] = host._stream_frames(rounds)
            return json.dumps({"stream_id": stream_id, "echo": len(request["messages"])})

        def next_stream_chunk(stream_id):
            frames = host.streams[stream_id]
            if frames is None:  # endless stream until the host cancels
                host.cancel_after -= 1
                time.sleep(0.001)
                return json.dumps(chunk(content_delta=host.blob[:512]))
            return json.dumps(frames.pop(0) if frames else {"kind": "done"})

        def exec_tool(call_json):
            name = json.loads(call_json)["name"]
            if name == "slow":
                time.sleep(0.06)
            if name == "explode":
                raise RuntimeError("tool blew up " + host.blob[:1000])
            if name == "babble":
                return "not json at all " + host.blob[:1000]
            return json.dumps({"result": {"success": True, "data": {"blob": host.blob[:16384]}}})

        def tool_concurrency_safe(call_json):
            return json.loads(call_json)["name"] == "read"

        def tool_dedup_exempt(_call_json):
            return False

        def sync_history(transcript_json):
            json.loads(transcript_json)

        def sync_context(snapshot_json):
            json.loads(snapshot_json)

        def before_completion(_request_json):
            return "{}"

        def post_tool_result(request_json):
            return json.dumps({"result": json.loads(request_json)["result"]})

        def poll_control(_request_json):
            if host.cancel_after is not None and host.cancel_after <= 0:
                return json.dumps({"cancel": True})
            return "{}"

        def pre_step(_transcript_json):
            return "{}"

        def on_request_error(_request_json):
            return json.dumps({"kind": "retry", "delay_ms": 1})

        def wrap_up_may_drop_tools():
            return True

        return [emit, stream_llm, next_stream_chunk, exec_tool, tool_concurrency_safe, tool_dedup_exempt,
                sync_history, sync_context, before_completion, post_tool_result, poll_control, pre_step,
                on_request_error, wrap_up_may_drop_tools]

    def run(self, scenario):
        self.scenario = scenario
        self.streams = {}
        self.completed = {}
        self.cancel_after = 5 if scenario == "cancel" else None
        config = {"tool_timeout_ms": 20} if scenario == "timeout" else {}
        messages = [{"role": "system", "content": "soak"}, {"role": "user", "content": self.blob}]
        tools = [{"name": name, "description": self.blob[:256], "parameters": {"type": "object"}}
                 for name in ("read", "write", "slow", "explode", "babble")]
        try:
            result = json.loads(native.run_turn(json.dumps(config), json.dumps(messages), json.dumps(tools),
                                                "soakprov", "soak-model", *self.callables))
        except RuntimeError as error:  # a turn may fail; it must fail cleanly
            return "failed: %s" % str(error)[:80]
        if not isinstance(result.get("history"), list) or len(result["history"]) < 2:
            raise AssertionError("turn %s returned no history: %r" % (scenario, result))
        return "ok"

    def refcounts(self):
        return [sys.getrefcount(f) for f in self.callables]


def settle():
    for _ in range(3):
        gc.collect()


class Soak(unittest.TestCase):
    def run_turns(self, host, count, outcomes):
        for i in range(count):
            scenario = SCENARIOS[i % len(SCENARIOS)]
            outcome = host.run(scenario)
            outcomes.setdefault(scenario, set()).add(outcome.split(":")[0])

    def test_serial_then_threaded_turns_keep_memory_and_references_flat(self):
        started = time.monotonic()
        host = SoakHost("serial")
        outcomes = {}
        self.run_turns(host, 2 * len(SCENARIOS), outcomes)  # warm-up: caches, pool threads, arenas
        settle()
        refs_before = host.refcounts()
        objects_before = len(gc.get_objects())
        rss_before = rss_bytes()

        self.run_turns(host, SERIAL_TURNS, outcomes)
        settle()
        rss_serial = rss_bytes()
        objects_serial = len(gc.get_objects())
        self.assertEqual(host.refcounts(), refs_before, "callable reference counts moved over serial turns")

        hosts = [SoakHost("thread%d" % i) for i in range(THREADS)]
        errors = []
        thread_outcomes = [{} for _ in hosts]

        def wave(turns):
            def work(index):
                try:
                    self.run_turns(hosts[index], turns, thread_outcomes[index])
                except BaseException as error:  # reported on the main thread
                    errors.append(error)

            threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(120)
            self.assertFalse(any(t.is_alive() for t in threads), "a thread's turns did not finish")
            self.assertEqual(errors, [])

        # Warm-up on threads too: each new thread may get its own allocator arena.
        wave(len(SCENARIOS))
        settle()
        thread_refs = [h.refcounts() for h in hosts]
        rss_threads_before = rss_bytes()
        objects_threads_before = len(gc.get_objects())
        wave(TURNS_PER_THREAD)
        settle()
        rss_after = rss_bytes()
        objects_after = len(gc.get_objects())
        for h, refs in zip(hosts, thread_refs):
            self.assertEqual(h.refcounts(), refs, "callable reference counts moved over threaded turns")
        self.assertEqual(host.refcounts(), refs_before)

        print("\nsoak: %d serial turns, %d threads x %d turns in %.1f s; RSS %.1f MiB -> %.1f MiB (serial) -> "
              "%.1f MiB (threads, from %.1f MiB); gc objects %d -> %d, threads %d -> %d; outcomes %s" % (
                  SERIAL_TURNS, THREADS, TURNS_PER_THREAD, time.monotonic() - started, rss_before / 2**20,
                  rss_serial / 2**20, rss_after / 2**20, rss_threads_before / 2**20, objects_before,
                  objects_serial, objects_threads_before, objects_after, {k: sorted(v) for k, v in sorted(outcomes.items())}),
              file=sys.stderr)

        if not UNDER_ASAN:
            self.assertLess(rss_serial - rss_before, RSS_SLACK, "memory grew over serial turns")
            self.assertLess(rss_after - rss_threads_before, RSS_SLACK, "memory grew over threaded turns")
        # Fewer new objects than turns: even one object kept per turn would show.
        self.assertLess(objects_serial - objects_before, 50, "Python objects piled up over serial turns")
        self.assertLess(objects_after - objects_threads_before, 50, "Python objects piled up over threaded turns")
        # Every scenario ran to an outcome, and the ordinary ones succeeded.
        self.assertEqual(set(outcomes), set(SCENARIOS))
        for scenario in ("plain", "tools", "timeout", "cancel", "plain_tools"):
            self.assertEqual(outcomes[scenario], {"ok"}, scenario)


if __name__ == "__main__":
    unittest.main()
