"""The TLS client context: verified certificates pass, unverifiable ones fail the request.

The context loads the trust store when its module is imported, so requests that must trust the
test authority run in a child process whose SSL_CERT_FILE names it. The servers are loopback
HTTPS servers that answer one request.
"""

import http.server
import json
import ssl
import subprocess
import threading

import pytest

from support.child import run_python

BODY = b"hello from the loopback service"


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def issue_certificate(directory, name, authority, alt_names):
    """A server key and a certificate for `alt_names`, signed by `authority` (or self-signed)."""
    key, cert = f"{name}.key", f"{name}.pem"
    subject = f"/CN={name}"
    if authority is None:
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                "-days", "2", "-subj", subject, "-addext", f"subjectAltName={alt_names}",
                cwd=directory)
    else:
        (directory / f"{name}.ext").write_text(
            f"subjectAltName={alt_names}\nbasicConstraints=CA:FALSE\n"
            "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n"
        )
        openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", f"{name}.csr",
                "-subj", subject, cwd=directory)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{authority}.pem", "-CAkey",
                f"{authority}.key", "-CAcreateserial", "-out", cert, "-days", "2", "-extfile",
                f"{name}.ext", cwd=directory)
    return directory / cert, directory / key


@pytest.fixture(scope="module")
def certificates(tmp_path_factory):
    directory = tmp_path_factory.mktemp("tls")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out",
            "ca.pem", "-days", "2", "-subj", "/CN=Tamberlox Test CA", "-addext",
            "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            cwd=directory)
    return {
        "authority": directory / "ca.pem",
        "valid": issue_certificate(directory, "valid", "ca", "IP:127.0.0.1,DNS:localhost"),
        "other_host": issue_certificate(directory, "other", "ca", "DNS:other.example"),
        "self_signed": issue_certificate(directory, "self", None, "IP:127.0.0.1"),
    }


class OneRequestHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)

    def log_message(self, *args):
        pass


class QuietServer(http.server.HTTPServer):
    def handle_error(self, request, client_address):
        pass


@pytest.fixture
def https_server():
    """Starts a loopback HTTPS server with a certificate; returns its URL. One request only."""
    started = []

    def start(cert_and_key):
        server = QuietServer(("127.0.0.1", 0), OneRequestHandler)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*cert_and_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        server.timeout = 30
        thread = threading.Thread(target=server.handle_request, daemon=True)
        thread.start()
        started.append((server, thread))
        return f"https://127.0.0.1:{server.server_address[1]}/"

    yield start
    for server, thread in started:
        thread.join(timeout=35)
        server.server_close()


REQUEST_IN_CHILD = """
    import json, sys, urllib.error, urllib.request
    from tamberlox.keldro.utils.ssl_context import client_ssl_context
    try:
        with urllib.request.urlopen(sys.argv[1], context=client_ssl_context, timeout=20) as answer:
            print(json.dumps({"body": answer.read().decode()}))
    except urllib.error.URLError as error:
        print(json.dumps({
            "reason": type(error.reason).__name__,
            "verify_message": getattr(error.reason, "verify_message", None),
        }))
"""


def request_in_child(url, authority):
    code = REQUEST_IN_CHILD.replace("sys.argv[1]", repr(url))
    result = run_python(code, env={"SSL_CERT_FILE": str(authority)})
    return json.loads(result.stdout.strip().splitlines()[-1])


def test_request_to_a_server_with_a_certificate_for_its_host_succeeds(certificates, https_server):
    url = https_server(certificates["valid"])
    assert request_in_child(url, certificates["authority"]) == {"body": BODY.decode()}


@pytest.mark.parametrize(
    "certificate, message",
    [("other_host", "not valid for '127.0.0.1'"), ("self_signed", "self-signed certificate")],
)
def test_request_to_an_unverifiable_server_fails(certificates, https_server, certificate, message):
    url = https_server(certificates[certificate])
    outcome = request_in_child(url, certificates["authority"])
    assert outcome["reason"] == "SSLCertVerificationError"
    assert message in outcome["verify_message"]


def test_test_authority_is_not_trusted_without_being_named(certificates, https_server):
    # The context in this process loaded only the platform's trust store.
    import urllib.error
    import urllib.request

    from tamberlox.keldro.utils.ssl_context import client_ssl_context

    url = https_server(certificates["valid"])
    with pytest.raises(urllib.error.URLError) as raised:
        urllib.request.urlopen(url, context=client_ssl_context, timeout=20)
    assert isinstance(raised.value.reason, ssl.SSLCertVerificationError)


def test_one_verifying_context_under_both_names():
    from tamberlox.keldro.utils import ssl_context

    context = ssl_context.client_ssl_context
    assert isinstance(context, ssl.SSLContext)
    assert ssl_context.make_client_ssl_context is context
    assert context.verify_mode == ssl.CERT_REQUIRED
    assert context.check_hostname is True
