"""Drives the adapters through run_turn's own binding and runtime with a scripted loop."""
import json
import threading
import time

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


class SlowToolExecutor:
    """An exec_tool for the calls "slow" and "marker": the marker call answers only once the
    slow call is running, so a step that waits for one finished call leaves the slow call
    abandoned but still running; it ends 0.2 s after release() and records its finish."""

    def __init__(self):
        self.finished = []
        self._slow_running = threading.Event()
        self._released = threading.Event()

    def release(self):
        self._released.set()

    def __call__(self, call_json):
        if json.loads(call_json)["name"] == "marker":
            self._slow_running.wait(10)
            return '{"result": {"success": true}}'
        self._slow_running.set()
        self._released.wait(10)
        time.sleep(0.2)  # still running when the turn moves on
        self.finished.append(call_json)
        return '{"result": {"success": true}}'
