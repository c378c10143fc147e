"""A small real Core stand-in for the integrations: a kind registry and a telemetry client, the
two services of the Core that the registry and the integration base use."""

from types import SimpleNamespace

import pytest

from tamberlox.keldro.integrations.integration_registry import IntegrationRegistry
from tamberlox.keldro.objects.kind_registry import KindRegistry
from tamberlox.keldro.telemetry.telemetry import TelemetryClient


@pytest.fixture
def core():
    return SimpleNamespace(kind_registry=KindRegistry(), telemetry=TelemetryClient("user-1"))


@pytest.fixture
def calls():
    return []


@pytest.fixture
def registry(core):
    return IntegrationRegistry(core)
