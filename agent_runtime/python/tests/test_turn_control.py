"""The host's hand on whole turns through run_turn: cancel mid-stream, request retries,
completion redos, the pre-step hook and the wrap-up phase."""
import json
import threading
import unittest

from engine_host import ScriptedHost, call, chunk, text


def texts(message):
    return "".join(part.get("text", "") for part in message["content"])


class EndlessStreamHost(ScriptedHost):
    """A provider that streams a chunk every few milliseconds until the turn stops pulling."""

    def __init__(self):
        super().__init__([])
        self.cancel = threading.Event()
        self.pulls_after_cancel = 0
        self.pulls = 0

    def stream_llm(self, request_json):
        self.requests.append(json.loads(request_json))
        return json.dumps({"stream_id": "endless"})

    def next_stream_chunk(self, _stream_id):
        if self.cancel.is_set():
            self.pulls_after_cancel += 1
        self.pulls += 1
        if self.pulls == 5:
            # From another thread, as a host's cancel button would; the chunk goes out after it.
            canceller = threading.Thread(target=self.cancel.set)
            canceller.start()
            canceller.join()
        return json.dumps(text("tick "))

    def poll_control(self, request_json):
        self.polls.append(json.loads(request_json))
        return json.dumps({"cancel": self.cancel.is_set()})


class Cancellation(unittest.TestCase):
    def test_host_cancels_a_running_stream_within_one_chunk(self):
        host = EndlessStreamHost()
        result = host.run()
        self.assertEqual(host.pulls_after_cancel, 0)
        self.assertTrue(host.payloads("llm_response")[0]["cancelled"])
        self.assertEqual(host.payloads("completion")[0]["status"], "cancelled")
        self.assertTrue(texts(result["history"][-1]).startswith("tick tick"))


class HooksDriveTheTurn(unittest.TestCase):
    def test_request_error_retry_with_rewrite_then_success(self):
        host = ScriptedHost([[text("par"), {"kind": "error", "error": "overloaded", "error_kind": "server"}],
                             [text("fine")]])
        host.error_replies = [{"kind": "retry", "delay_ms": 30, "rewrite": [{"role": "user", "content": "short"}]}]
        result = host.run()
        self.assertEqual(host.kinds()[:6], ["stage_start", "llm_request", "content_delta", "llm_response",
                                            "hook_action", "stream_restart"])
        self.assertEqual(host.payloads("hook_action")[0],
                         {"hook": "on_request_error", "action": "retry", "reason": "overloaded", "delayMs": 30,
                          "compacted": True, "round": 0})
        self.assertEqual([p["attempt"] for p in host.payloads("llm_request")], [1, 2])
        self.assertEqual([texts(m) for m in host.requests[1]["messages"]], ["short"])
        self.assertEqual([texts(m) for m in result["history"]], ["short", "fine"])

    def test_give_up_reports_the_error(self):
        host = ScriptedHost([{"ok": False, "error": "no key", "error_kind": "auth", "status_code": 401}])
        result = host.run()
        error = host.payloads("error")[0]
        self.assertEqual((error["message"], error["kind"], error["statusCode"], error["attempts"]),
                         ("no key", "auth", 401, 1))
        self.assertEqual(host.payloads("completion")[0]["reason"], "no key")
        self.assertEqual(len(result["history"]), 1)

    def test_before_completion_retry_then_accept(self):
        host = ScriptedHost([[text("draft")], [text("better")]])
        host.completion_replies = [{"kind": "retry", "message": "be precise"}]
        result = host.run()
        self.assertEqual([texts(m) for m in result["history"]], ["hi", "draft", "be precise", "better"])
        self.assertEqual(host.completion_requests[0]["status"], "completed")
        retry_stage = host.payloads("stage_complete")[0]
        self.assertEqual((retry_stage["disciplineRetry"], retry_stage["reason"]), (True, "before_completion retry"))
        self.assertEqual([p["round"] for p in host.payloads("llm_request")], [0, 0])

    def test_pre_step_rewrite_appends_and_tool_choice(self):
        host = ScriptedHost([[text("ok")]], tools=[{"name": "t"}])
        host.pre_step_replies = [{"rewrite": [{"role": "user", "content": "compacted"}], "pre_tokens": 900,
                                  "appends": [{"role": "user", "content": "extra"}], "tool_choice": "none",
                                  "tool_choice_honored": False}]
        host.run()
        self.assertEqual([texts(m) for m in host.requests[0]["messages"]], ["compacted", "extra"])
        self.assertEqual(host.requests[0]["tool_choice"], "none")
        actions = host.payloads("hook_action")
        self.assertEqual(actions[0]["pre_tokens"], 900)
        self.assertEqual(actions[-1], {"hook": "pre_step", "action": "tool_choice", "value": "none",
                                       "honored": False, "round": 0})

    def test_pre_step_rejection_ends_the_turn(self):
        host = ScriptedHost([])
        host.pre_step_replies = [{"kind": "reject", "reason": "not now"}]
        host.run()
        self.assertEqual(host.requests, [])
        stop = host.payloads("completion")[0]
        self.assertEqual((stop["status"], stop["reason"]), ("failed", "not now"))

    def test_soft_timeout_zero_winds_down_without_tools(self):
        host = ScriptedHost([[call("c", "t"), text("summary")]], tools=[{"name": "t"}],
                            config={"soft_timeout_ms": 0})
        result = host.run()
        self.assertFalse(host.requests[0]["tools_enabled"])
        self.assertEqual(host.payloads("soft_timeout"), [{"round": 0, "elapsedMs": host.payloads("soft_timeout")[0]
                                                          ["elapsedMs"], "softTimeoutMs": 0}])
        self.assertTrue(texts(result["history"][1]).startswith("[system notice] The time budget"))
        self.assertEqual(host.tool_calls, [])
        self.assertEqual(texts(result["history"][-1]), "summary")


if __name__ == "__main__":
    unittest.main()
