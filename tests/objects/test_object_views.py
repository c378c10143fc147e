"""Object views: identity, the kind's qualified type name, descriptions plain and sanitised, the
public view, and the names by which other parts of the system reach the same things."""

import abc
import dataclasses
import inspect

import pytest

from support.object_views import ModuleView
from tamberlox.keldro import public
from tamberlox.keldro.objects.base import OBJECT_DATACLASS_OPTIONS, BaseObject
from tamberlox.keldro.telemetry.sanitizer import sanitizer


@dataclasses.dataclass(repr=False)
class Routed(public.Object):
    """A public type with a field of its own kind."""

    route: str = ""


def kind(name, namespace=None, type_name=None, base=BaseObject, **body):
    if namespace is not None:
        body["namespace"] = namespace
    if type_name is not None:
        body["type_name"] = type_name
    return dataclasses.dataclass(**OBJECT_DATACLASS_OPTIONS)(type(name, (base,), body))


def test_record_shape():
    assert OBJECT_DATACLASS_OPTIONS == {"repr": False, "eq": False}
    assert BaseObject.__bases__ == (abc.ABC,)
    assert [f.name for f in dataclasses.fields(BaseObject)] == ["module", "py_obj", "member"]
    assert list(inspect.signature(BaseObject).parameters) == ["module", "py_obj", "member"]
    assert (BaseObject.namespace, BaseObject.type_name) == ("", "BaseObject")


@pytest.mark.parametrize("view_kind", [BaseObject, kind("Kind", "ns", "Thing")])
def test_views_compare_and_hash_by_identity(views, view_kind):
    value = object()
    first = views.view("C.f", value, view_kind)
    second = views.view("C.f", value, view_kind)
    assert first == first and first != second
    assert hash(first) == object.__hash__(first)
    assert len({first, second}) == 2


@pytest.mark.parametrize(
    "namespace, type_name, expected",
    [
        (None, None, "BaseObject"),
        ("flask", "Route", "flask.Route"),
        ("", "Route", "Route"),
        ("a.b", "T", "a.b.T"),
    ],
)
def test_qualified_type_name(views, namespace, type_name, expected):
    view_kind = kind("Kind", namespace, type_name)
    assert view_kind.type_fullname() == expected
    assert views.view("x", kind=view_kind).type_fullname() == expected
    assert views.view("x", kind=view_kind).label("x") == expected + ": x"


def test_namespace_set_later_on_the_kind_is_read(views, monkeypatch):
    view_kind = kind("Kind", type_name="Route")
    view = views.view("x", kind=view_kind)
    monkeypatch.setattr(view_kind, "namespace", "web")
    assert view.type_fullname() == "web.Route"
    assert view.describe(False) == "web.Route: pkg.mod.x"


@pytest.mark.parametrize(
    "relative_name, full, relative",
    [("x", "pkg.mod.x", "x"), ("C", "pkg.mod.C", "C"), ("C.f", "pkg.mod.C.f", "C.f")],
)
def test_descriptions(views, relative_name, full, relative):
    view = views.view(relative_name)
    assert view.describe() == "BaseObject: " + full
    assert view.describe_relative() == "BaseObject: " + relative
    assert repr(view) == view.describe(sanitize=False)
    assert view.describe(sanitize=True) == "BaseObject: " + sanitizer.full_name(full)
    assert view.describe_relative(True) == "BaseObject: " + sanitizer.full_name(relative)
    assert sanitizer.describe_object(view) == view.describe(sanitize=True)


def test_sanitised_descriptions_hide_the_names(views):
    view = views.view("C.f")
    assert "C" not in view.describe_relative(True).split(": ")[1].split(".")
    assert view.describe(True).split(": ")[1].count(".") == 3


def test_descriptions_without_anonymising_are_the_plain_ones(views, plain_names):
    view = views.view("C.f")
    assert view.describe(True) == view.describe(False) == "BaseObject: pkg.mod.C.f"
    assert view.describe_relative(True) == "BaseObject: C.f"


def test_a_kind_overriding_the_label_is_used_by_both_descriptions(views):
    view_kind = kind("Kind", label=lambda self, text: "<" + text + ">")
    view = views.view("C.f", kind=view_kind)
    assert (view.describe(), view.describe_relative(), repr(view)) == (
        "<pkg.mod.C.f>",
        "<C.f>",
        "<pkg.mod.C.f>",
    )


def test_public_view(views):
    value = object()
    view = views.view("C.f", value)
    shown = view.to_public()
    assert type(shown) is public.Object
    assert shown.py_obj is value
    assert shown.module == views.module.to_public()
    assert type(shown.module) is public.Module
    assert (shown.name, shown.fullname, shown.namespace) == ("f", "pkg.mod.C.f", "")


def test_public_view_carries_the_kinds_namespace(views):
    view = views.view("x", kind=kind("Kind", "web"))
    assert view.to_public().namespace == "web"


def test_further_keywords_go_to_the_public_type(views):
    shown = views.view("x", 1).build_public(Routed, route="/x")
    assert type(shown) is Routed
    assert (shown.route, shown.name, shown.fullname, shown.py_obj) == ("/x", "x", "pkg.mod.x", 1)
    by_keyword = views.view("x", 1).build_public(public_type=Routed, route="/y")
    assert by_keyword.route == "/y"


@pytest.mark.parametrize("name", ["py_obj", "module", "name", "fullname", "namespace"])
def test_a_further_keyword_may_not_repeat_a_given_one(views, name):
    with pytest.raises(TypeError, match=f"got multiple values for keyword argument '{name}'"):
        views.view("x").build_public(public.Object, **{name: "again"})


def test_a_failing_module_view_propagates(views):
    class Failing(ModuleView):
        def to_public(self):
            raise LookupError("no module view")

    failing = Failing(None, None, views.model)
    view = BaseObject(failing, 1, views.member("x"))
    with pytest.raises(LookupError, match="no module view"):
        view.to_public()


def test_member_alias(views):
    view = views.view("x")
    assert view.symbol is views.member("x")
    view.symbol = views.member("C")
    assert view.member is views.member("C")
    assert view.describe() == "BaseObject: pkg.mod.C"


def test_namespace_alias_follows_the_kind(views, monkeypatch):
    view_kind = kind("Kind", "flask")
    view = views.view("x", kind=view_kind)
    assert (view_kind.integration_name, view.integration_name) == ("flask", "flask")
    monkeypatch.setattr(view_kind, "namespace", "django")
    assert (view_kind.integration_name, view.integration_name) == ("django", "django")
    assert BaseObject.integration_name == ""


def test_type_name_alias_follows_an_override(views):
    view_kind = kind("Kind", type_fullname=classmethod(lambda cls: "custom"))
    assert BaseObject.full_name() == "BaseObject"
    assert view_kind.full_name() == "custom"
    assert views.view("x", kind=view_kind).full_name() == "custom"


def test_public_view_alias_follows_an_override(views):
    calls = []

    def build_public(self, public_type, **further):
        calls.append((public_type, further))
        return BaseObject.build_public(self, public_type, **further)

    view = views.view("x", 3, kind("Kind", build_public=build_public))
    shown = view.make_public(Routed, route="/r")
    assert calls == [(Routed, {"route": "/r"})]
    assert (shown.py_obj, shown.route) == (3, "/r")
    # to_public goes through the same override
    assert type(view.to_public()) is public.Object
    assert calls[-1] == (public.Object, {})


def test_a_kinds_post_init_runs(views):
    seen = []
    view_kind = kind("Kind", __post_init__=lambda self: seen.append(self.py_obj))
    views.view("x", "value", view_kind)
    assert seen == ["value"]
