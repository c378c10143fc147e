"""Integration classes for tests: each records the hooks it receives."""

import dataclasses

from tamberlox.keldro.integrations.integration_base import Integration


def recording_integration(name, calls, fail_on=()):
    """An integration class that records every hook it receives as (name, hook, arguments)."""

    def hook(hook_name):
        def record(self, *arguments):
            calls.append((name, hook_name, arguments))
            if hook_name in fail_on:
                raise RuntimeError(f"{name} {hook_name} failed")
        return record

    namespace = {
        hook_name: hook(hook_name)
        for hook_name in ("activate", "on_import", "on_before_reload", "on_after_reload",
                          "on_exception", "on_other_file_modified")
    }
    namespace["name"] = name
    return dataclasses.dataclass(type(f"{name}Integration", (Integration,), namespace))
