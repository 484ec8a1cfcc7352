"""Whole turns through run_turn with a scripted Python host: the events, the requests the
provider sees and the returned history and usage."""
import unittest

from engine_host import ScriptedHost, call, chunk, text, usage


def texts(message):
    return "".join(part["text"] for part in message["content"] if part["type"] == "text")


class PlainTurns(unittest.TestCase):
    def test_plain_answer(self):
        host = ScriptedHost([[text("Hel"), chunk(reasoning_delta="hm"), text("lo \u2603"), {"kind": "done"}]])
        result = host.run()
        self.assertEqual(host.kinds(), ["stage_start", "llm_request", "content_delta", "reasoning_delta",
                                        "content_delta", "llm_response", "completion"])
        self.assertEqual(host.payloads("stage_start"), [{"model": "model-x", "engine": "compiled"}])
        completion = host.payloads("completion")[0]
        self.assertEqual(list(completion), ["round", "traceStepId", "finishReason", "textLength", "toolCalls",
                                            "toolCallCount", "toolErrorCount", "status", "reason", "confidence",
                                            "usage"])
        self.assertEqual((completion["status"], completion["textLength"], completion["confidence"]),
                         ("completed", 7, 0.85))
        self.assertEqual(list(result), ["history"])  # no usage reported
        self.assertEqual([m["role"] for m in result["history"]], ["user", "assistant"])
        self.assertEqual(texts(result["history"][1]), "Hello \u2603")
        self.assertEqual(result["history"][1]["reasoning"], "hm")
        self.assertEqual(host.requests, [{"messages": result["history"][:1], "tools_enabled": False,
                                          "tool_choice": None}])
        self.assertEqual(host.history_syncs[-1], result["history"])
        self.assertEqual(host.polls[0], {"drain": True})

    def test_empty_answer_fails_without_a_message(self):
        host = ScriptedHost([[text("   ")]])
        result = host.run()
        completion = host.payloads("completion")[0]
        self.assertEqual((completion["status"], completion["reason"], completion["confidence"]),
                         ("failed", "no tool calls and no final response", 0.75))
        self.assertEqual(len(result["history"]), 1)

    def test_tool_round_then_answer(self):
        host = ScriptedHost([[call("c1", "read_file", {"path": "a.txt"})], [text("done")]],
                            tools=[{"name": "read_file"}])
        result = host.run()
        self.assertEqual([p["round"] for p in host.payloads("llm_request")], [0, 1])
        self.assertEqual([p["status"] for p in host.payloads("completion")], ["executing", "completed"])
        self.assertEqual(host.payloads("tool_call_start")[0],
                         {"id": "c1", "name": "read_file", "round": 0, "arguments": {"path": "a.txt"}})
        self.assertEqual(host.tool_calls, [{"id": "c1", "name": "read_file", "arguments": {"path": "a.txt"}}])
        self.assertEqual([m["role"] for m in result["history"]], ["user", "assistant", "tool", "assistant"])
        self.assertEqual(result["history"][2]["tool_call_id"], "c1")
        self.assertTrue(host.requests[0]["tools_enabled"])
        self.assertEqual(host.requests[1]["messages"], result["history"][:3])


class UsageAndBudget(unittest.TestCase):
    def test_usage_over_several_reports_is_the_result_usage(self):
        host = ScriptedHost([[usage(100, 10, 999, 40, 3), call("c", "t")], [usage(50, 5, 1, 20, 1), text("ok")]])
        result = host.run()
        self.assertEqual(list(result)[:5], ["prompt_tokens", "completion_tokens", "total_tokens",
                                            "cached_prompt_tokens", "cache_creation_tokens"])
        self.assertEqual([result[k] for k in list(result)[:5]], [150, 15, 165, 20, 1])
        self.assertEqual(host.payloads("completion")[-1]["usage"],
                         {"promptTokens": 150, "completionTokens": 15, "totalTokens": 165, "cachedPromptTokens": 20})
        reported = [s for s in host.context_syncs if s["accumulated_prompt_tokens"] == 150]
        self.assertTrue(reported)
        self.assertEqual(reported[0]["last_prompt_transcript_len"], 3)

    def test_token_budget_with_cached_weight_stops_the_turn(self):
        budget = {"max_tokens": 579, "cached_token_weight": 0.1}
        host = ScriptedHost([[usage(0, 0, 1000, 800), call("c", "t")], [text("partial"), usage(0, 0, 300)]],
                            config={"budget": budget})
        result = host.run()
        self.assertEqual(host.payloads("budget_exhausted"), [{"budget": "tokens", "used": 580}])
        kinds = host.kinds()
        self.assertEqual(kinds.index("budget_exhausted") + 1, kinds.index("completion", kinds.index("budget_exhausted")))
        stop = host.payloads("completion")[-1]
        self.assertEqual((stop["status"], stop["reason"], stop["round"]), ("budget_exhausted", "token budget exceeded", 1))
        self.assertEqual(texts(result["history"][-1]), "partial")


class GuardAndControl(unittest.TestCase):
    def test_runaway_guard(self):
        host = ScriptedHost([[call("a", "t")], [call("b", "t")], [call("c", "t")]], config={"max_rounds": 2})
        host.run()
        self.assertEqual(len(host.requests), 2)
        self.assertEqual(host.payloads("budget_exhausted"), [{"budget": "rounds", "rounds": 2}])
        stop = host.payloads("completion")[-1]
        self.assertEqual((stop["round"], stop["status"], stop["reason"]),
                         (1, "budget_exhausted", "reached maxRounds=2 runaway guard"))

    def test_steers_and_cancel_at_round_start(self):
        host = ScriptedHost([])
        host.control_replies = [{"steers": ["one", 5, "two"], "cancel": True}]
        result = host.run()
        self.assertEqual(host.kinds(), ["stage_start", "steer", "steer", "completion"])
        self.assertEqual([texts(m) for m in result["history"][1:]], ["one", "two"])
        self.assertEqual(host.payloads("completion")[0]["status"], "cancelled")
        self.assertEqual(host.requests, [])


if __name__ == "__main__":
    unittest.main()
