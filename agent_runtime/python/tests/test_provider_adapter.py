"""stream_llm and next_stream_chunk: the request, the frames and the error texts."""
import json
import unittest

from probe_turn import Recorder, run


def frames(*items):
    return Recorder(*[json.dumps(item) for item in items])


class ProviderAdapterTest(unittest.TestCase):
    def test_request_and_a_stream_of_two_chunks(self):
        start = Recorder('{"stream_id": "s-1"}')
        pull = frames({"kind": "chunk", "chunk": {"content_delta": "Hel"}},
                      {"kind": "chunk", "chunk": {"content_delta": "lo", "finish_reason": "stop",
                                                  "usage": {"prompt_tokens": 3, "total_tokens": 5}}},
                      {"kind": "done"})
        log = run([{"op": "stream", "tools": True, "tool_choice": "auto"}, {"op": "provider_info"}],
                  messages=[{"role": "user", "content": "hi"}], stream_llm=start, next_stream_chunk=pull,
                  provider_name="acme", provider_model="m-1", tools_json='[{"name": "a"}, 2]')
        request = json.loads(start.calls[0][0])
        self.assertEqual(list(request), ["messages", "tools_enabled", "tool_choice"])
        self.assertEqual(request["messages"][0]["content"], [{"type": "text", "text": "hi"}])
        self.assertEqual((request["tools_enabled"], request["tool_choice"]), (True, "auto"))
        # The stream id goes over as plain text; nothing is pulled after "done".
        self.assertEqual(pull.calls, [("s-1",)] * 3)
        items = log[0]["items"]
        self.assertEqual([item["chunk"]["content_delta"] for item in items[:2]], ["Hel", "lo"])
        self.assertEqual(items[1]["chunk"]["usage"]["total_tokens"], 5)
        self.assertEqual(items[2], "end")
        self.assertEqual(log[1], ["acme", "m-1", 2])

    def test_request_without_tools_or_choice(self):
        start = Recorder('{"ok": false}')
        run([{"op": "stream"}], stream_llm=start)
        self.assertEqual(start.calls, [('{"messages":[],"tools_enabled":false,"tool_choice":null}',)])

    def test_start_failures(self):
        cases = [
            ('{"ok": true}', {"message": "acme: callback omitted stream_id", "kind": "unknown"}),
            ('{"stream_id": 5}', {"message": "acme: callback omitted stream_id", "kind": "unknown"}),
            ('{"ok": false, "stream_id": "s"}', {"message": "provider callback failed", "kind": "unknown"}),
            ('{"ok": false, "error": "slow", "error_kind": "rate_limit", "status_code": 429, "retry_after_ms": 1500}',
             {"message": "slow", "kind": "rate_limit", "status_code": 429, "retry_after_ms": 1500}),
            (ValueError("boom"), {"message": "ValueError: boom", "kind": "unknown"}),
        ]
        for answer, expected in cases:
            with self.subTest(answer=answer):
                error = run([{"op": "stream"}], stream_llm=Recorder(answer), provider_name="acme")[0]["start_error"]
                self.assertEqual({key: error[key] for key in expected}, expected)
        for answer in [None, "not json"]:
            error = run([{"op": "stream"}], stream_llm=Recorder(answer), provider_name="acme")[0]["start_error"]
            self.assertTrue(error["message"].startswith("acme: invalid callback response: "), error)

    def test_stream_errors_end_the_stream_without_another_pull(self):
        cases = [
            ({"kind": "error", "error": "down", "error_kind": "server", "status_code": 503}, "down"),
            ({"kind": "chunk"}, "acme: invalid callback chunk: chunk must be an object"),
            ({"kind": "Done"}, 'acme: unknown stream frame Some("Done")'),
            ({}, "acme: unknown stream frame None"),
        ]
        for frame, message in cases:
            with self.subTest(frame=frame):
                pull = frames(frame)
                items = run([{"op": "stream"}], stream_llm=Recorder('{"stream_id": ""}'), next_stream_chunk=pull,
                            provider_name="acme")[0]["items"]
                self.assertEqual(items[0]["error"]["message"], message)
                self.assertEqual(items[1:], ["end"])
                self.assertEqual(len(pull.calls), 1)

    def test_a_raising_next_stream_chunk_keeps_its_text(self):
        items = run([{"op": "stream"}], stream_llm=Recorder('{"stream_id": "s"}'),
                    next_stream_chunk=Recorder(ConnectionError("reset by peer")), provider_name="acme")[0]["items"]
        self.assertEqual(items[0]["error"]["message"], "ConnectionError: reset by peer")
        self.assertEqual(items[1:], ["end"])
        items = run([{"op": "stream"}], stream_llm=Recorder('{"stream_id": "s"}'), next_stream_chunk=Recorder(None),
                    provider_name="acme")[0]["items"]
        self.assertTrue(items[0]["error"]["message"].startswith("acme: invalid stream frame: "))


if __name__ == "__main__":
    unittest.main()
