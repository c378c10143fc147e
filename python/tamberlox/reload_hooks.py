"""The body of the threads that run the developer's before-reload and after-reload functions.

It is Python so that a function that blocks has only Python frames beneath it on its thread: at
exit the interpreter ends a daemon thread by unwinding it.
"""

from tamberlox.keldro.foundation.errors import format_user_traceback


def run_hook(hook, *args):
    """Calls the developer's function; a failure is shown as the developer's traceback and the
    reload goes on."""
    try:
        hook(*args)
    except Exception as error:
        format_user_traceback(error)
