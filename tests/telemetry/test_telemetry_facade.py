"""The usage service's facade of the telemetry module is made at its first read, not when the
module is imported on the program's start."""

from support.child import run_python


def test_the_module_is_imported_without_the_facade_and_makes_it_at_its_first_read(tmp_path):
    result = run_python("""
        import sys
        from tamberlox.keldro.foundation import constants
        from tamberlox.keldro.telemetry import telemetry
        print(sorted(name for name in ("ssl", "uuid", "tamberlox.keldro.utils.ssl_context",
                                       "tamberlox.keldro.telemetry.service_api.schema")
                     if name in sys.modules))
        from tamberlox.keldro.utils import ssl_context
        api = telemetry.server_api
        print(api is telemetry.server_api, type(api).__name__, api.url == constants.SERVER_API_URL)
        print(api.session.tls_context is ssl_context.client_ssl_context)
        try:
            telemetry.no_such_thing
        except AttributeError as error:
            print(error)
    """, env={"HOME": str(tmp_path)})
    assert result.stdout.splitlines() == [
        "[]",
        "True ServerApi True",
        "True",
        "module 'tamberlox.keldro.telemetry.telemetry' has no attribute 'no_such_thing'",
    ]
