"""The file watcher's "event-handler" threads, and the body of the Core's import watcher.

It is Python so that every wait of these threads, for the next hook, for the handler before it
or for the next poll, has no C++ frame beneath it: at exit the interpreter ends a daemon thread
by unwinding it.

A handler thread stays after its hook and takes the next one, so a save does not pay for a new
thread. The hooks still run one at a time, in the order they were handed over, and a hook that
runs longer than PREVIOUS_HANDLER_WAIT does not hold back the next one: a hook handed over
while one runs gets a new thread, which waits for the one before it for at most that long and
then takes over; the older thread ends when its hook returns. Consecutive hooks may thus run on
one thread: what one of them leaves in `threading.local` or a context variable, the next can see.
"""

import threading

# A handler that runs longer than this does not hold back the next one.
PREVIOUS_HANDLER_WAIT = 5.0


def run_after(previous, hook, path):
    """Waits for the previous handler, for at most PREVIOUS_HANDLER_WAIT seconds, then calls
    the hook with the path. The hook's exception ends the thread."""
    if previous is not None:
        idle = getattr(previous, "idle", None)
        if idle is not None:
            idle.wait(PREVIOUS_HANDLER_WAIT)
        else:
            previous.join(PREVIOUS_HANDLER_WAIT)
    hook(path)


class HandlerThread(threading.Thread):
    """Runs the hooks handed to it one after the other, and waits for the next one in between,
    until it is retired. A hook's exception ends the thread, as it ends a plain thread."""

    def __init__(self, previous, hook, path, name):
        super().__init__(name=name, daemon=True)
        self._previous = previous
        self._first = (hook, path)
        self._wake = threading.Condition(threading.Lock())
        self._next = None
        self._retired = False
        # Set while no hook runs or waits to run here.
        self.idle = threading.Event()

    def offer(self, hook, path):
        """Takes the hook if this thread waits for work; False when it is busy or ending."""
        with self._wake:
            if self._retired or self._next is not None or not self.idle.is_set():
                return False
            if not self.is_alive():
                return False
            self._next = (hook, path)
            self.idle.clear()
            self._wake.notify()
            return True

    def retire(self):
        """Ends the thread once its hook, if one runs, returns."""
        with self._wake:
            self._retired = True
            self._wake.notify()

    def run(self):
        try:
            hook, path = self._first
            self._first = None
            previous, self._previous = self._previous, None
            run_after(previous, hook, path)
            del previous, hook, path
            while True:
                with self._wake:
                    self.idle.set()
                    while self._next is None and not self._retired:
                        self._wake.wait()
                    if self._next is None:
                        return
                    hook, path = self._next
                    self._next = None
                hook(path)
                del hook, path
        finally:
            with self._wake:
                self._retired = True
                self._next = None
                self.idle.set()


def hand_over(current, hook, path, name):
    """The handler thread that runs the hook: the current one when it waits for work, else a
    new one started after it. Called under the watcher's handler lock."""
    if current is not None:
        offer = getattr(current, "offer", None)
        if offer is not None and offer(hook, path):
            return current
        if not current.is_alive():
            current = None
        elif offer is not None:
            current.retire()
    thread = HandlerThread(current, hook, path, name)
    thread.start()
    return thread


def retire(thread):
    """Lets a handler thread end after its hook, so that the program's exit can wait for it."""
    retire_thread = getattr(thread, "retire", None)
    if retire_thread is not None:
        retire_thread()


def watch_imports(watcher, wake, period):
    """The import watcher's body: a poll every `period` seconds until a poll ends it. The wait
    is on `wake`, which the watcher's stop sets, so a stopped watcher polls, and ends, at once."""
    while True:
        wake.wait(period)
        if not watcher._poll():
            return
