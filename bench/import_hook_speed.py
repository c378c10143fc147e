"""Times the import statement of a module that is loaded already, plainly and through the
installed import wrapper, which offers every result to the Core's integration registry.

Run: PYTHONPATH=build/dev/site:tests python bench/import_hook_speed.py [--number N]

The Core is the test stand-in of support/intake_core.py with an integration registry that does
nothing, so the figure is the wrapper's own cost: the saved import function, the name test, the
Core handle and one call. Each figure is the best of five runs of `--number` statements.
"""

import argparse
import tempfile
import timeit
from pathlib import Path

from support.intake_core import IntakeCore, install
from tamberlox.keldro.core import import_hooks


class QuietIntegrations:
    def on_module_imported(self, module):
        pass


def per_statement(statement, number):
    return min(timeit.repeat(statement, number=number, repeat=5)) / number * 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--number", type=int, default=200000)
    options = parser.parse_args()
    core = install(IntakeCore(Path(tempfile.mkdtemp())))
    core.integration_registry = QuietIntegrations()
    statements = ["import json", "from os import path", "import tamberlox.keldro.core"]
    plain = {statement: per_statement(statement, options.number) for statement in statements}
    import_hooks.install_import_hooks()
    hooked = {statement: per_statement(statement, options.number) for statement in statements}
    import_hooks.uninstall_import_hooks()
    print(f"{'statement':32} {'plain us':>9} {'hooked us':>10}")
    for statement in statements:
        print(f"{statement:32} {plain[statement]:9.3f} {hooked[statement]:10.3f}")


if __name__ == "__main__":
    main()
