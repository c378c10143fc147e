import sys, tamberlox_fast_native.modules.source_processor as native; sys.modules[__name__] = native
