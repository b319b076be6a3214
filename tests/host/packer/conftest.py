"""The packer's tests on pytest: what they are given and the folders they work in.

ctest runs each test_*.py as `python3 -m pytest FILE --packer PATH --host-build DIR --product-version A.B.C.D
--packer-version A.B.C.D --basetemp DIR`, each file with a --basetemp of its own below the build tree: every
folder a test writes (tmp_path, tmp_path_factory) is below it, so files run side by side share none.
"""
import subprocess

import pytest

pytest.register_assert_rewrite("packer_support")

import packer_support  # noqa: E402  (after the rewrite hook, so that its asserts explain themselves)


def pytest_addoption(parser):
    group = parser.getgroup("travek", "the packer under test")
    group.addoption("--packer", help="the travek-pack to test")
    group.addoption("--host-build", help="the host build tree (cmake --install reads it)")
    group.addoption("--product-version", help="the build's version, which the packer writes when no option names one")
    group.addoption("--packer-version", help="the project's version, which travek-pack --version names")


def given(request, option):
    value = request.config.getoption(option.lstrip("-").replace("-", "_"))
    if value is None:
        pytest.fail("the packer's tests need %s (ctest passes it)" % option, pytrace=False)
    return value


@pytest.fixture(scope="session")
def packer(request):
    return given(request, "--packer")


@pytest.fixture(scope="session")
def host_build(request):
    return given(request, "--host-build")


@pytest.fixture(scope="session")
def product_version(request):
    return given(request, "--product-version")


@pytest.fixture(scope="session")
def packer_version(request):
    return given(request, "--packer-version")


@pytest.fixture(scope="session")
def pack_tool(packer):
    """Runs the packer with these arguments, its output captured."""
    def run_packer(*args, **kwargs):
        return subprocess.run([packer, *map(str, args)], capture_output=True, **kwargs)
    return run_packer


@pytest.fixture
def scratch(tmp_path):
    """A fresh folder of this test's own, below the build tree, as a str (the tests join paths as text)."""
    return str(tmp_path)


@pytest.fixture(scope="session")
def dlls(tmp_path_factory):
    """The mingw-w64 DLLs the tests pack, each compiled once per process into the process's own folder."""
    return packer_support.Dlls(tmp_path_factory.mktemp("dlls"))


@pytest.fixture(scope="session")
def make_app(dlls):
    """make_app(root, files): the application folder root, filled as packer_support.make_app says."""
    return lambda root, files: packer_support.make_app(root, files, dlls)

