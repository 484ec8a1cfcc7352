"""Drives the adapters through run_turn's own binding and runtime with a scripted loop."""
import json

import orvanti_agent_runtime_probe as probe
from turn_args import arguments


def run(script, messages=None, **callables):
    """Runs `script` and returns the list of what each step answered."""
    values = arguments(messages_json=json.dumps(messages or []), **callables)
    result = json.loads(probe.run_script(json.dumps(script), **values))
    log = result["history"][-1]
    assert log["role"] == "probe-log"
    return json.loads(log["content"][0]["text"])


class Recorder:
    """A callable that records its arguments and answers from a list (or raises)."""

    def __init__(self, *answers):
        self.calls = []
        self.answers = list(answers)

    def __call__(self, *args):
        self.calls.append(args)
        answer = self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]
        if isinstance(answer, BaseException):
            raise answer
        return answer
