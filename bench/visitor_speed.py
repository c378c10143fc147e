"""Times a full walk of a large real file with the native visitor against ast.NodeVisitor.

Run: PYTHONPATH=build/dev/site python bench/visitor_speed.py [--rounds N]

The standard library's typing.py is parsed once; each round walks the whole tree with the base
classes themselves, with a subclass that counts nodes in generic_visit only, and with one that
also has a few visit_X handlers, each written once on ast.NodeVisitor and once on
FastNodeVisitor. The collector runs before each round, and stays on during it, as in a program.
"""

import argparse
import ast
import gc
import statistics
import time
import typing

from tamberlox.fast.ast_tools.visitors import FastNodeVisitor
from tamberlox_fast_native._compiled_types import adopt


def counting_visitors(base):
    class GenericCounter(base):
        def __init__(self):
            self.count = 0

        def generic_visit(self, node):
            self.count += 1
            base.generic_visit(self, node)

    class HandlerCounter(GenericCounter):
        def __init__(self):
            super().__init__()
            self.names = 0
            self.calls = 0
            self.functions = 0

        def visit_Name(self, node):
            self.names += 1
            self.generic_visit(node)

        def visit_Call(self, node):
            self.calls += 1
            self.generic_visit(node)

        def visit_FunctionDef(self, node):
            self.functions += 1
            self.generic_visit(node)

    return GenericCounter, HandlerCounter


def best_and_median(visitor_class, tree, rounds):
    times = []
    count = None
    for _ in range(rounds):
        visitor = visitor_class()
        gc.collect()
        start = time.perf_counter()
        visitor.visit(tree)
        times.append(time.perf_counter() - start)
        count = getattr(visitor, "count", None)
    return min(times), statistics.median(times), count


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    rounds = parser.parse_args().rounds

    with open(typing.__file__, encoding="utf-8") as source:
        tree = ast.parse(source.read())
    python_generic, python_handlers = counting_visitors(ast.NodeVisitor)
    native_generic, native_handlers = (adopt(cls) for cls in counting_visitors(FastNodeVisitor))

    print(f"{typing.__file__}: {sum(1 for _ in ast.walk(tree))} nodes, {rounds} rounds")
    print(f"{'visitor':<28}{'ast.NodeVisitor':>18}{'FastNodeVisitor':>18}{'ratio':>8}")
    for label, python_class, native_class in (
        ("base class, no subclass", ast.NodeVisitor, FastNodeVisitor),
        ("generic_visit counter", python_generic, native_generic),
        ("with visit_X handlers", python_handlers, native_handlers),
    ):
        python_best, python_median, python_count = best_and_median(python_class, tree, rounds)
        native_best, native_median, native_count = best_and_median(native_class, tree, rounds)
        if python_count != native_count:
            raise SystemExit(f"{label}: the walks differ ({python_count} != {native_count} nodes)")
        print(
            f"{label:<28}{python_best * 1e3:>11.2f} ms best{native_best * 1e3:>11.2f} ms best"
            f"{python_best / native_best:>7.1f}x"
        )
        print(
            f"{'':<28}{python_median * 1e3:>9.2f} ms median{native_median * 1e3:>9.2f} ms median"
            f"{python_median / native_median:>7.1f}x"
        )


if __name__ == "__main__":
    main()
