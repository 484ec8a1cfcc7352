"""The five hooks: their requests and how their replies are read."""
import json
import unittest

from probe_turn import Recorder, run

CALL = {"id": "c1", "name": "write_file", "arguments": {"path": "a"}}
RESULT = {"success": True, "data": {"bytes": 3}}


class HookAdapterTest(unittest.TestCase):
    def test_pre_step(self):
        hook = Recorder('{"kind": "reject", "reason": "stop here"}')
        log = run([{"op": "pre_step"}], messages=[{"role": "user", "content": "x"}], pre_step=hook)
        self.assertEqual(log, [{"refusal": "stop here"}])
        self.assertEqual(json.loads(hook.calls[0][0])[0]["role"], "user")
        self.assertEqual(run([{"op": "pre_step"}], pre_step=Recorder(ValueError("boom"))),
                         [{"refusal": "ValueError: boom"}])
        reply = run([{"op": "pre_step"}], pre_step=Recorder(
            '{"appends": [{"role": "user", "content": "more"}], "rewrite": [], "tool_choice": "none"}'))[0]
        self.assertEqual(reply["appends"][0]["content"], [{"type": "text", "text": "more"}])
        self.assertEqual((reply["rewrite"], reply["tool_choice"], reply["action"]), ([], "none", "append"))
        self.assertEqual(run([{"op": "pre_step"}], pre_step=Recorder(None))[0]["action"], "append")

    def test_request_error(self):
        hook = Recorder('{"kind": "retry", "delay_ms": 250, "reason": "again"}')
        log = run([{"op": "request_error", "round": 2, "error": {"error": "overloaded", "kind": "server"}}],
                  on_request_error=hook)
        self.assertEqual(log[0], {"retry": {"reason": "again", "delay_ms": 250, "rewrite": None}})
        self.assertEqual(json.loads(hook.calls[0][0]), {
            "error": {"message": "overloaded", "kind": "server", "status_code": None, "provider": None,
                      "retry_after_ms": None, "proxy": None},
            "transcript": [], "round_index": 2})
        log = run([{"op": "request_error", "error": {"error": "overloaded"}}],
                  on_request_error=Recorder(ValueError("x")))
        self.assertEqual(log[0], {"give_up": "overloaded"})

    def test_before_completion(self):
        hook = Recorder('{"kind": "narrate", "reason": "r"}')
        log = run([{"op": "before_completion", "request": {"status": "done", "content": "answer", "round_index": 1,
                                                           "had_tool_calls": True}}], before_completion=hook)
        self.assertEqual(log[0], {"narrate": {"message": "", "reason": "r"}})
        self.assertEqual(hook.calls[0][0], '{"status":"done","reason":"","content":"answer","round_index":1,'
                                           '"had_tool_calls":true,"tool_calls_used":0,"tool_successes":0}')
        for answer in [ValueError("x"), '{"kind": "Retry"}', None]:
            self.assertEqual(run([{"op": "before_completion"}], before_completion=Recorder(answer)),
                             [{"accept": {}}])

    def test_post_tool_result(self):
        step = {"op": "post_tool_result", "result": RESULT, "call": CALL}
        hook = Recorder('{"result": {"success": true, "message": "checked"}, "madeProgress": true}')
        log = run([step], post_tool_result=hook)
        self.assertEqual(log[0]["message"], "checked")
        self.assertEqual(log[0]["data"], {"_nativeMadeProgress": True})
        request = json.loads(hook.calls[0][0])
        self.assertEqual(list(request), ["result", "call"])
        self.assertEqual(request["call"], CALL)
        # A hook that raised says nothing about the tool, which did run: its result stays.
        kept = run([step], post_tool_result=Recorder(ValueError("hook broke")))[0]
        self.assertEqual((kept["success"], kept["data"], kept["error"]), (True, {"bytes": 3}, None))
        self.assertEqual(run([step], post_tool_result=Recorder('{"result": 3}'))[0]["data"], {"bytes": 3})
        self.assertEqual(run([step], post_tool_result=Recorder("{}"))[0]["success"], False)


if __name__ == "__main__":
    unittest.main()
