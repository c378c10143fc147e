"""The blocking exchange of the usage service's request layer: one HTTPS request sent and its
answer read whole, on a thread of its own.

It is Python so that a thread blocked on the network has no C++ frame beneath it: at exit the
interpreter ends a daemon thread by unwinding it from where it blocks. Everything else (the
body, the attempts, the waits, what an outcome means) is the C++ session's
(`tamberlox.keldro.telemetry.service_api.http.JsonHttpSession`), which waits on `done` and
takes the outcome; a session that stops waiting leaves the exchange to end on its own.
"""

import http.client
import threading
import urllib.error
import urllib.request


class Exchange:
    """The outcome of one exchange: `response` and its whole `body`, or the `error` it raised.
    `finished` is set before `done`, so a waiter woken for another reason can tell."""

    def __init__(self):
        self.done = threading.Event()
        self.finished = False
        self.response = None
        self.body = None
        self.error = None


def run(exchange, request, context, timeout):
    """Opens the request (with `context` when there is one, else the default client context,
    both verifying the certificate and the host name) and reads the answer's body.

    A connection that fails while the answer is read (reset, timed out, not HTTP) fails the
    attempt as the opener's own failures do, as a `URLError`, so the session tries again."""
    try:
        try:
            if context is None:
                response = urllib.request.urlopen(request, timeout=timeout)
            else:
                response = urllib.request.urlopen(request, timeout=timeout, context=context)
            with response:
                exchange.body = response.read()
        except urllib.error.URLError:
            raise
        except (OSError, http.client.HTTPException) as error:
            raise urllib.error.URLError(error) from error
        exchange.response = response
    except BaseException as error:  # every outcome goes to the waiter
        exchange.error = error
    finally:
        exchange.finished = True
        exchange.done.set()
