import sys, tamberlox_fast_native.ast_tools.visitors as native; sys.modules[__name__] = native
