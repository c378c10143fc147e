import sys, tamberlox_fast_native.frames.injector as native; sys.modules[__name__] = native
