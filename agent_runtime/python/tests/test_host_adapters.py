"""emit, poll_control, sync_history and sync_context as the engine reaches them."""
import json
import unittest

from probe_turn import Recorder, run


class HostAdapterTest(unittest.TestCase):
    def test_control_poll_request_and_reply(self):
        poll = Recorder('{"steers": ["a", 1, null, "b"], "cancel": 1, "interrupt": true}')
        log = run([{"op": "poll", "drain": False}, {"op": "poll", "drain": True}], poll_control=poll)
        self.assertEqual(poll.calls, [('{"drain":false}',), ('{"drain":true}',)])
        self.assertEqual(log[0], {"steers": ["a", "b"], "cancel": False, "interrupt": True})

    def test_failed_polls_are_empty(self):
        empty = {"steers": [], "cancel": False, "interrupt": False}
        for answer in ["[]", "null", "not json", None, b'{"cancel": true}', ValueError("x")]:
            with self.subTest(answer=answer):
                self.assertEqual(run([{"op": "poll"}], poll_control=Recorder(answer)), [empty])
        self.assertEqual(run([{"op": "poll"}], poll_control=None), [empty])

    def test_emit_gets_kind_and_compact_payload_and_its_failures_are_ignored(self):
        emit = Recorder(ValueError("listener broke"))
        log = run([{"op": "emit", "kind": "tool_call_start", "payload": {"toolName": "t\u00e9", "n": [1, 2.5]}},
                   {"op": "emit", "kind": "completion", "payload": {}},
                   {"op": "poll"}],
                  emit=emit, poll_control=Recorder('{"cancel": true}'))
        self.assertEqual(emit.calls, [("tool_call_start", '{"toolName":"t\u00e9","n":[1,2.5]}'), ("completion", "{}")])
        self.assertTrue(log[2]["cancel"])  # the turn went on after emit raised
        self.assertEqual(run([{"op": "emit", "kind": "x", "payload": None}, {"op": "wrap_up"}], emit=None,
                             wrap_up_may_drop_tools=Recorder(False)), [None, False])

    def test_syncs_send_their_requests_and_ignore_answers(self):
        history, context = Recorder(ValueError("x")), Recorder(None)
        messages = [{"role": "user", "content": "hi"}]
        run([{"op": "sync_history"},
             {"op": "sync_context", "round": 0,
              "snapshot": {"tool_calls_used": 2, "last_prompt_tokens": -5, "accumulated_completion_tokens": -1,
                           "reasoning_since_progress": 7}}],
            messages=messages, sync_history=history, sync_context=context)
        self.assertEqual(json.loads(history.calls[0][0]), [
            {"role": "user", "content": [{"type": "text", "text": "hi"}], "name": None, "tool_call_id": None,
             "tool_calls": [], "reasoning": None, "reasoning_details": None}])
        self.assertEqual(context.calls, [(
            '{"round_index":0,"tool_calls_used":2,"tool_successes":0,"consecutive_tool_errors":0,'
            '"last_prompt_tokens":-5,"last_prompt_transcript_len":0,"last_cached_prompt_tokens":0,'
            '"last_cache_creation_tokens":0,"accumulated_prompt_tokens":0,"accumulated_completion_tokens":-1,'
            '"reasoning_since_progress":7}',)])


if __name__ == "__main__":
    unittest.main()
