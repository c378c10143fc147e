"""Times a full rewriting pass over a large real file with the native transformer against
ast.NodeTransformer, and the line setter against the same pass written in Python.

Run: PYTHONPATH=build/dev/site python bench/transformer_speed.py [--rounds N]

The standard library's typing.py is parsed afresh before each round (not timed); each round
rewrites the whole tree with the base classes themselves, with a subclass that counts nodes in
generic_visit only, and with one whose handlers replace names and constants and drop pass
statements, each written once on ast.NodeTransformer and once on FastNodeTransformer. The
collector runs before each round, and stays on during it, as in a program.
"""

import argparse
import ast
import gc
import statistics
import time
import typing

from tamberlox.fast.ast_tools.visitors import FastNodeTransformer, NodeLineSetter
from tamberlox_fast_native._compiled_types import adopt


def counting_transformers(base):
    class GenericCounter(base):
        def __init__(self):
            self.count = 0

        def generic_visit(self, node):
            self.count += 1
            return base.generic_visit(self, node)

    class Rewriter(GenericCounter):
        def visit_Name(self, node):
            self.count += 1
            return ast.Name(id=node.id, ctx=node.ctx)

        def visit_Constant(self, node):
            self.count += 1
            return ast.Constant(value=node.value)

        def visit_Pass(self, node):
            self.count += 1
            return None

    return GenericCounter, Rewriter


class PythonLineSetter(ast.NodeTransformer):
    def __init__(self, line):
        self.line = line

    def generic_visit(self, node):
        super().generic_visit(node)
        node.lineno = self.line
        node.end_lineno = self.line
        return node


def best_and_median(make, source, rounds):
    times = []
    for _ in range(rounds):
        tree = ast.parse(source)
        transformer = make()
        gc.collect()
        start = time.perf_counter()
        transformer.visit(tree)
        times.append(time.perf_counter() - start)
    # What the last pass made, to check that both passes agree.
    result = getattr(transformer, "count", None), ast.dump(tree, include_attributes=True)
    return min(times), statistics.median(times), result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=15)
    rounds = parser.parse_args().rounds

    with open(typing.__file__, encoding="utf-8") as file:
        source = file.read()
    python_generic, python_rewriter = counting_transformers(ast.NodeTransformer)
    native_generic, native_rewriter = (adopt(cls) for cls in counting_transformers(FastNodeTransformer))

    print(f"{typing.__file__}: {sum(1 for _ in ast.walk(ast.parse(source)))} nodes, {rounds} rounds")
    print(f"{'pass':<28}{'ast.NodeTransformer':>22}{'FastNodeTransformer':>22}{'ratio':>8}")
    for label, python_make, native_make in (
        ("base class, no subclass", ast.NodeTransformer, FastNodeTransformer),
        ("generic_visit counter", python_generic, native_generic),
        ("replacing handlers", python_rewriter, native_rewriter),
        ("line setter", lambda: PythonLineSetter(7), lambda: NodeLineSetter(7)),
    ):
        python_best, python_median, python_result = best_and_median(python_make, source, rounds)
        native_best, native_median, native_result = best_and_median(native_make, source, rounds)
        if python_result != native_result:
            raise SystemExit(f"{label}: the passes differ")
        print(
            f"{label:<28}{python_best * 1e3:>15.2f} ms best{native_best * 1e3:>15.2f} ms best"
            f"{python_best / native_best:>7.1f}x"
        )
        print(
            f"{'':<28}{python_median * 1e3:>13.2f} ms median{native_median * 1e3:>13.2f} ms median"
            f"{python_median / native_median:>7.1f}x"
        )


if __name__ == "__main__":
    main()
