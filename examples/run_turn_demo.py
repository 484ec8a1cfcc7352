#!/usr/bin/env python3
"""Drives one agent turn the way the agent's Python side does, and prints the result.

The host gives run_turn its configuration, the conversation so far, its tool list and one
callable per role: a scripted provider that first asks for a tool and then answers from its
result, a tool executor, the hooks, a control poll and the syncs. Every callable answers with the JSON text its contract
asks for. Run with PYTHONPATH pointing at the built module (scripts/run.sh does this).
"""
import json
import sys

import orvanti_agent_runtime_native as native

TOOLS = [{"name": "read_file", "description": "Read a text file", "parameters": {"type": "object"}}]


class DemoHost:
    def __init__(self):
        self.events = []
        self.streams = {}
        self.synced_history = None

    # Events and syncs: answers are ignored.
    def emit(self, kind, payload_json):
        self.events.append((kind, json.loads(payload_json)))

    def sync_history(self, transcript_json):
        self.synced_history = json.loads(transcript_json)

    def sync_context(self, snapshot_json):
        json.loads(snapshot_json)

    def poll_control(self, request_json):
        return json.dumps({"steers": [], "cancel": False, "interrupt": False})

    # Provider: one stream per request, pulled frame by frame. The scripted model first asks
    # for a tool, then answers from the tool's result.
    def stream_llm(self, request_json):
        request = json.loads(request_json)
        stream_id = f"s{len(self.streams)}"
        last = request["messages"][-1] if request["messages"] else {"role": "", "content": []}
        if last["role"] == "tool":
            payload = json.loads(last["content"][0]["text"])
            answer = f"The file says: {payload['data']['text']}"
            frames = [{"kind": "chunk", "chunk": {"content_delta": answer}},
                      {"kind": "chunk", "chunk": {"finish_reason": "stop", "usage": {
                          "prompt_tokens": 40, "completion_tokens": 9, "total_tokens": 49}}}]
        else:
            call = {"id": "call-1", "name": "read_file", "arguments": {"path": "notes.txt"}}
            frames = [{"kind": "chunk", "chunk": {"reasoning_delta": "I should read the file."}},
                      {"kind": "chunk", "chunk": {"tool_call_delta": call, "finish_reason": "tool_calls", "usage": {
                          "prompt_tokens": 30, "completion_tokens": 12, "total_tokens": 42}}}]
        self.streams[stream_id] = frames + [{"kind": "done"}]
        return json.dumps({"ok": True, "stream_id": stream_id})

    def next_stream_chunk(self, stream_id):
        frames = self.streams.get(stream_id)
        return json.dumps(frames.pop(0) if frames else {"kind": "done"})

    # Tools.
    def exec_tool(self, call_json):
        call = json.loads(call_json)
        path = call["arguments"].get("path", "")
        return json.dumps({"result": {"success": True, "data": {"path": path, "text": "remember the milk"}}})

    def tool_concurrency_safe(self, call_json):
        return json.loads(call_json)["name"] == "read_file"

    def tool_dedup_exempt(self, call_json):
        return False

    # Hooks.
    def pre_step(self, transcript_json):
        return json.dumps({"action": "append", "appends": []})

    def on_request_error(self, request_json):
        return json.dumps({"kind": "give_up", "reason": json.loads(request_json)["error"]["message"]})

    def before_completion(self, request_json):
        return json.dumps({"kind": "accept"})

    def post_tool_result(self, request_json):
        return json.dumps({"result": json.loads(request_json)["result"]})

    def wrap_up_may_drop_tools(self):
        return True


def main():
    host = DemoHost()
    config = {"max_rounds": 8, "budget": {"max_tokens": 100000}, "tool_timeout_ms": 60000}
    messages = [
        {"role": "system", "content": "You are a helpful desktop agent."},
        {"role": "user", "content": "What is in notes.txt? \u2603"},
    ]
    result_text = native.run_turn(
        config_json=json.dumps(config),
        messages_json=json.dumps(messages, ensure_ascii=False),
        tools_json=json.dumps(TOOLS),
        provider_name="demo",
        provider_model="demo-model",
        emit=host.emit,
        stream_llm=host.stream_llm,
        next_stream_chunk=host.next_stream_chunk,
        exec_tool=host.exec_tool,
        tool_concurrency_safe=host.tool_concurrency_safe,
        tool_dedup_exempt=host.tool_dedup_exempt,
        sync_history=host.sync_history,
        sync_context=host.sync_context,
        before_completion=host.before_completion,
        post_tool_result=host.post_tool_result,
        poll_control=host.poll_control,
        pre_step=host.pre_step,
        on_request_error=host.on_request_error,
        wrap_up_may_drop_tools=host.wrap_up_may_drop_tools,
    )
    result = json.loads(result_text)
    print(f"orvanti_agent_runtime_native {native.__version__} (API {native.CORELOOP_API_VERSION})")
    print(f"events received: {len(host.events)}")
    for kind, payload in host.events:
        print(f"  {kind}: {json.dumps(payload, ensure_ascii=False)}")
    if "total_tokens" in result:
        print(f"usage: {result['prompt_tokens']} prompt + {result['completion_tokens']} completion tokens")
    print(f"history ({len(result['history'])} messages):")
    for message in result["history"]:
        texts = [part.get("text", f"<{part['type']}>") for part in message["content"]]
        calls = [f"{call['name']}({json.dumps(call['arguments'])})" for call in message["tool_calls"]]
        print(f"  {message['role']}: {' '.join(texts + calls)}")
    print("result:", result_text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
