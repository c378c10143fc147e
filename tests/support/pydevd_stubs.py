"""A stand-in pydevd: the modules and attributes the launcher uses, recording what it is given."""

import textwrap

STUB_PYDEVD = {
    "pydevd.py": """
        import sys
        LOADS = getattr(sys, "_stub_pydevd_loads", 0) + 1
        sys._stub_pydevd_loads = LOADS

        class PyDB:
            def set_trace_for_frame_and_parents(self, error=None, **options):
                self.seen = options
                if error:
                    raise error
                return "ignored"

        def main():
            import json
            print(json.dumps(sys.argv))
        """,
    "_pydevd_bundle/__init__.py": "",
    "_pydevd_bundle/pydevd_trace_dispatch_regular.py": """
        def fix_top_level_trace_and_get_trace_func(error=None, result=("trace", "func")):
            if error:
                raise error
            return result
        """,
    "_pydev_bundle/__init__.py": "",
    "_pydev_bundle/pydev_monkey.py": """
        def log_error_once(message):
            print("logged:", message)
        """,
}


def write_tree(root, files):
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    return root
