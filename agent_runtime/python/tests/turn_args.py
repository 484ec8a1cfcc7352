"""Shared helpers for the run_turn tests: the parameter names and a call builder."""

PARAMETERS = [
    "config_json", "messages_json", "tools_json", "provider_name", "provider_model", "emit",
    "stream_llm", "next_stream_chunk", "exec_tool", "tool_concurrency_safe", "tool_dedup_exempt",
    "sync_history", "sync_context", "before_completion", "post_tool_result", "poll_control",
    "pre_step", "on_request_error", "wrap_up_may_drop_tools",
]


def _unused(*_args):
    raise AssertionError("no callable may be reached")


def arguments(**overrides):
    """The 19 arguments by name: a minimal valid turn, with `overrides` applied."""
    values = {name: _unused for name in PARAMETERS[5:]}
    values.update(config_json="{}", messages_json="[]", tools_json="[]", provider_name="p", provider_model="m")
    values.update(overrides)
    return values


def positional(**overrides):
    values = arguments(**overrides)
    return [values[name] for name in PARAMETERS]
