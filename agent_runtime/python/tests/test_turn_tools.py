"""Tool rounds of whole turns through run_turn: parallel batches on the pool, time-outs,
duplicates, terminal results, approval aborts, too many errors and images."""
import json
import threading
import time
import unittest

from engine_host import ScriptedHost, call, text


def texts(message):
    return "".join(part.get("text", "") for part in message["content"])


class Batches(unittest.TestCase):
    def test_concurrency_safe_calls_run_together_and_start_before_any_result(self):
        barrier = threading.Barrier(3, timeout=10)

        def meet(tool_call):
            barrier.wait()  # breaks (and fails the call) unless all three run at once
            return {"result": {"success": True, "data": {"id": tool_call["id"]}}}

        host = ScriptedHost([[call("a", "read", {"n": 1}), call("b", "read", {"n": 2}), call("c", "read", {"n": 3}),
                              call("d", "write")],
                             [text("done")]])
        host.safe_tools = {"read"}
        host.tool_results = {"read": meet}
        result = host.run()
        tool_events = [(k, p["id"]) for k, p in host.events if k.startswith("tool_call")]
        self.assertEqual(tool_events[:3], [("tool_call_start", "a"), ("tool_call_start", "b"),
                                           ("tool_call_start", "c")])
        self.assertEqual(tool_events[3], ("tool_call_start", "d"))
        self.assertEqual([p["success"] for p in host.payloads("tool_call_result")], [True] * 4)
        self.assertEqual([m["tool_call_id"] for m in result["history"] if m["role"] == "tool"], ["a", "b", "c", "d"])

    def test_time_out_cuts_a_slow_call_and_the_turn_still_waits_for_it(self):
        finished = threading.Event()
        release = threading.Event()

        def slow(_call):
            # Cannot end before ask_user runs, which is only after this call has timed out.
            release.wait(10)
            time.sleep(0.2)  # still running when the turn ends
            finished.set()
            return {"result": {"success": True}}

        def ask_user(_call):
            release.set()
            return {"result": {"success": True}}

        # A margin wide enough for the worker to start the slow call before its deadline.
        host = ScriptedHost([[call("s", "slow"), call("u", "ask_user")], [text("done")]],
                            config={"tool_timeout_ms": 1000})
        host.tool_results = {"slow": slow, "ask_user": ask_user}
        host.run()
        self.assertTrue(finished.is_set())  # run_turn returned only after the abandoned call ended
        slow_result, ask_result = host.payloads("tool_call_result")
        self.assertEqual((slow_result["success"], slow_result["error"]), (False, "tool_timeout"))
        self.assertIn('"timeoutMs": 1000', slow_result["resultPreview"])
        self.assertTrue(ask_result["success"])


class Results(unittest.TestCase):
    def test_duplicates_across_rounds(self):
        host = ScriptedHost([[call("a", "read", {"p": 1, "q": [1, 2]})], [call("b", "read", {"q": [1, 2], "p": 1})],
                             [text("done")]])
        host.run()
        self.assertEqual([c["id"] for c in host.tool_calls], ["a"])
        second = host.payloads("tool_call_result")[1]
        self.assertEqual((second["id"], second["error"]), ("b", "duplicate_call"))

    def test_terminal_result_ends_the_turn_with_its_status(self):
        host = ScriptedHost([[call("a", "finish"), call("b", "other")]])
        host.tool_results = {"finish": {"result": {"success": True, "terminal": True,
                                                   "data": {"terminal_status": "delivered"}}}}
        result = host.run()
        stop = host.payloads("completion")[-1]
        self.assertEqual((stop["status"], stop["reason"]), ("delivered", "terminal tool ended turn"))
        self.assertEqual(host.payloads("tool_error"), [{"id": "b", "name": "other", "error": "terminal tool ended turn"}])
        self.assertEqual([m["role"] for m in result["history"]], ["user", "assistant", "tool", "tool"])

    def test_approval_abort(self):
        host = ScriptedHost([[call("a", "rm"), call("b", "ls")]])
        host.tool_results = {"rm": {"ok": False, "error": "__approval_abort__:denied by user"}}
        host.run()
        stop = host.payloads("completion")[-1]
        self.assertEqual((stop["status"], stop["reason"]), ("failed", "approval aborted: denied by user"))
        self.assertEqual([c["id"] for c in host.tool_calls], ["a"])

    def test_too_many_errors_with_and_without_narration(self):
        for narrate in (False, True):
            responses = [[call(i, "bad", {"i": i}) for i in "abcd"], [text("ok")]]
            host = ScriptedHost(responses, config={"max_tool_errors": 3})
            host.tool_results = {"bad": {"ok": False, "error": "broken"}}
            if narrate:
                host.completion_replies = [{"kind": "narrate", "message": "stop using bad", "reason": "r"}]
            result = host.run()
            tool_ids = [m["tool_call_id"] for m in result["history"] if m["role"] == "tool"]
            self.assertEqual(tool_ids, ["a", "b", "c", "d"], narrate)  # every call answered
            stop = host.payloads("completion")[-1]
            if narrate:
                self.assertEqual(stop["status"], "completed")
                self.assertIn("stop using bad", [texts(m) for m in result["history"] if m["role"] == "user"])
            else:
                self.assertEqual((stop["status"], stop["reason"]), ("failed", "too many consecutive tool errors"))

    def test_images_are_attached_at_the_round_end(self):
        host = ScriptedHost([[call("a", "shot")], [text("seen")]])
        host.tool_results = {"shot": {"result": {"success": True, "data": {"path": "x.png", "_image": {"b64": "QUJD"}}}}}
        result = host.run()
        image_message = result["history"][3]
        self.assertEqual(image_message["role"], "user")
        self.assertEqual([p["type"] for p in image_message["content"]], ["text", "text", "image"])
        self.assertEqual(image_message["content"][1]["text"], "\nx.png:")
        self.assertIn('"pixels": "attached"', texts(result["history"][2]))


if __name__ == "__main__":
    unittest.main()
