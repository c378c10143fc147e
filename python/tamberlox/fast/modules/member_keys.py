import sys, tamberlox_fast_native.modules.member_keys as native; sys.modules[__name__] = native
