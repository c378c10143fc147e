"""The body of the IDE client's thread and its connection: `run` and `connect_and_serve` of
`tamberlox.keldro.ide.ide_link.IdeClient`.

It is Python so that the connect and the reads, which block for as long as the link lives, have
no C++ frame beneath them on their thread: at exit the interpreter ends such a thread by
unwinding it from where it blocks.
"""

import socket

from tamberlox.keldro.foundation.errors import reloader_errors


def _link():
    from tamberlox.keldro.ide import ide_link

    return ide_link


def run(self):
    with reloader_errors():
        if not self.port:
            return
        if not self.check_plugin_version():
            return
        self.connect_and_serve()


def connect_and_serve(self):
    ide_link = _link()
    ide_link.logger.info("Connecting to IDE", {"host": self.HOST, "port": self.port})
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        try:
            sock.connect((self.HOST, self.port))
        except Exception:
            ide_link.logger.error("Could not connect to IDE", exc_info=True)
            return
        self.sock = sock
        from tamberlox.keldro.__version__ import version

        self.send(ide_link.Handshake(version))
        _serve(self, sock, ide_link.logger)
    finally:
        # Under the lock, so no send is writing to the socket as it goes.
        with self.lock:
            sock.close()


def _serve(self, sock, logger):
    """Reads the plug-in's lines one byte per receive, handling each as it ends, until the
    plug-in closes the connection. A partial line left at the end is dropped."""
    line = bytearray()
    too_long = False
    while True:
        try:
            byte = sock.recv(1)
        except OSError:
            # Reset by the plug-in: as good as closed.
            return
        if not byte:
            return
        if byte != b"\n":
            if len(line) < self.MAX_LINE_BYTES:
                line += byte
            else:
                too_long = True
            continue
        if too_long:
            logger.error("Dropped an IDE line longer than the limit",
                         {"limit": self.MAX_LINE_BYTES})
        else:
            try:
                text = line.decode("utf-8")
            except UnicodeDecodeError:
                logger.error("Malformed cmd", {"payload": bytes(line)}, exc_info=True)
            else:
                self.handle_line(text)
        line.clear()
        too_long = False
