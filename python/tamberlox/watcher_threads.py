"""The body of the file watcher's "event-handler" threads.

It is Python so that the wait for the previous handler has no C++ frame beneath it: at exit the
interpreter ends a daemon thread by unwinding it.
"""

# A handler that runs longer than this does not hold back the next one.
PREVIOUS_HANDLER_WAIT = 5.0


def run_after(previous, hook, path):
    """Waits for the previous handler thread, for at most PREVIOUS_HANDLER_WAIT seconds, then
    calls the hook with the path. The hook's exception ends the thread."""
    if previous is not None:
        previous.join(PREVIOUS_HANDLER_WAIT)
    hook(path)
