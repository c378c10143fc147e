"""The blocking socket calls of the IDE link: the client thread's connect and reads, and every
event's write, from whichever thread sends it.

They are Python so that a thread blocked in one of them has no C++ frame beneath it: at exit the
interpreter ends a daemon thread by unwinding it from where it blocks. Everything else (whether
to connect, what a line means, its length limit, logging, closing) is the C++ client's
(`tamberlox.keldro.ide.ide_link.IdeClient`), called between the blocking calls.
"""

from tamberlox.keldro.foundation.errors import reloader_errors


def run(client):
    """`IdeClient.run`: one connection, if the client opens one, served until it ends. Its `with`
    settles what ends the link (a failed connect, a reset) and closes the socket."""
    with reloader_errors():
        connection = client.open_connection()
        if connection is None:
            return
        with connection:
            connection.sock.connect(connection.address)
            client.send(connection.connected())
            read_chunk = connection.reading()
            while connection.handle_chunk(read_chunk()):
                pass


def send(client, event):
    """`IdeClient.send`: the client makes the event's line, or None when it drops the event."""
    line = client.line_for(event)
    if line is not None:
        write(client.lock, client.sock, line)


def write(lock, sock, data):
    """Writes the data whole under the lock, so lines from several threads never mix. An OSError
    (a reset, broken or closed connection) is the link's end: the data is lost, the writer goes
    on."""
    with lock:
        try:
            sock.sendall(data)
        except OSError:
            pass
