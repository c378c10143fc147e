"""Tamberlox: a hot-reloading runtime for Python programs under development."""
