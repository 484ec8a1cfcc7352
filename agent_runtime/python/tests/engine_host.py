"""A scripted host for whole turns through run_turn: every callable answers from a script
and records what the engine sent it."""
import json

import orvanti_agent_runtime_native as native


def chunk(**fields):
    return {"kind": "chunk", "chunk": fields}


def text(delta):
    return chunk(content_delta=delta)


def call(call_id, name, arguments=None):
    return chunk(tool_call_delta={"id": call_id, "name": name, "arguments": arguments or {}})


def usage(prompt, completion, total, cached=0, cache_creation=0):
    return chunk(usage={"prompt_tokens": prompt, "completion_tokens": completion, "total_tokens": total,
                        "cached_prompt_tokens": cached, "cache_creation_tokens": cache_creation})


class ScriptedHost:
    def __init__(self, responses, tools=None, config=None, messages=None):
        self.responses = list(responses)  # one list of frames per completion request
        self.tools = tools or []
        self.config = config or {}
        self.messages = messages if messages is not None else [{"role": "user", "content": "hi"}]
        self.events = []
        self.requests = []
        self.history_syncs = []
        self.context_syncs = []
        self.polls = []
        self.control_replies = []  # answers to poll_control, in order; then empty
        self.tool_results = {}  # tool name -> exec_tool reply object
        self.tool_calls = []
        self.safe_tools = set()
        self.completion_requests = []
        self.completion_replies = []
        self.pre_step_replies = []
        self.error_replies = []
        self.post_tool_calls = []
        self._streams = {}

    # -- provider --
    def stream_llm(self, request_json):
        request = json.loads(request_json)
        self.requests.append(request)
        if not self.responses:
            return json.dumps({"ok": False, "error": "script exhausted"})
        frames = self.responses.pop(0)
        if isinstance(frames, dict):  # a start failure reply
            return json.dumps(frames)
        stream_id = "s%d" % len(self.requests)
        self._streams[stream_id] = list(frames)
        return json.dumps({"stream_id": stream_id})

    def next_stream_chunk(self, stream_id):
        frames = self._streams[stream_id]
        return json.dumps(frames.pop(0) if frames else {"kind": "done"})

    # -- events, control, syncs --
    def emit(self, kind, payload_json):
        self.events.append((kind, json.loads(payload_json)))

    def poll_control(self, request_json):
        self.polls.append(json.loads(request_json))
        return json.dumps(self.control_replies.pop(0) if self.control_replies else {})

    def sync_history(self, transcript_json):
        self.history_syncs.append(json.loads(transcript_json))

    def sync_context(self, snapshot_json):
        self.context_syncs.append(json.loads(snapshot_json))

    # -- tools --
    def exec_tool(self, call_json):
        tool_call = json.loads(call_json)
        self.tool_calls.append(tool_call)
        reply = self.tool_results.get(tool_call["name"], {"result": {"success": True, "data": {"ok": 1}}})
        return json.dumps(reply(tool_call) if callable(reply) else reply)

    def tool_concurrency_safe(self, call_json):
        return json.loads(call_json)["name"] in self.safe_tools

    def tool_dedup_exempt(self, _call_json):
        return False

    # -- hooks --
    def before_completion(self, request_json):
        self.completion_requests.append(json.loads(request_json))
        return json.dumps(self.completion_replies.pop(0) if self.completion_replies else {})

    def post_tool_result(self, request_json):
        request = json.loads(request_json)
        self.post_tool_calls.append(request)
        return json.dumps({"result": request["result"]})

    def pre_step(self, _transcript_json):
        return json.dumps(self.pre_step_replies.pop(0) if self.pre_step_replies else {})

    def on_request_error(self, _request_json):
        return json.dumps(self.error_replies.pop(0) if self.error_replies else {})

    def wrap_up_may_drop_tools(self):
        return True

    # -- running --
    def run(self):
        result = native.run_turn(
            json.dumps(self.config), json.dumps(self.messages), json.dumps(self.tools), "prov", "model-x",
            self.emit, self.stream_llm, self.next_stream_chunk, self.exec_tool, self.tool_concurrency_safe,
            self.tool_dedup_exempt, self.sync_history, self.sync_context, self.before_completion,
            self.post_tool_result, self.poll_control, self.pre_step, self.on_request_error,
            self.wrap_up_may_drop_tools)
        return json.loads(result)

    def kinds(self):
        return [kind for kind, _ in self.events]

    def payloads(self, kind):
        return [payload for k, payload in self.events if k == kind]
